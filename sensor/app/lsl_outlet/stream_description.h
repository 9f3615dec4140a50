#pragma once
// What an outlet says about its stream: name, type, source id, rate, format and the channel
// meta-data (desc/channels/channel with label, unit and type, as the XDF meta-data
// conventions have it). Plain values, then turned into the library's stream info.
#include <string>
#include <string_view>
#include <vector>

#include "kelvana/signal_kind.h"
#include "sensor/app/lsl_outlet/lsl_library.h"

namespace sensor::lsl {

struct ChannelDescription {
    std::string label;
    std::string unit;  // "" where the kit gives the values no physical unit
    std::string type;
    bool operator==(const ChannelDescription&) const = default;
};

struct StreamDescription {
    std::string name;
    std::string type;
    // Stable for a device and kind (MAC and kind), so that receivers find the stream again
    // after a restart of the application or a reconnect.
    std::string source_id;
    double nominal_rate = LSL_IRREGULAR_RATE;
    lsl_channel_format_t format = cft_double64;
    std::vector<ChannelDescription> channels;
};

// The LSL stream type of a data kind ("EEG", "Accelerometer", ...).
std::string_view stream_type(SignalKind kind);

// One data kind of one device: `rate` is the kind's nominal rate (irregular when not above 0).
StreamDescription describe_data_stream(std::string_view device_name, std::string_view mac, SignalKind kind,
                                       int channel_count, double rate);
// The device's marker stream: one string channel at no fixed rate.
StreamDescription describe_marker_stream(std::string_view device_name, std::string_view mac);

// The library's stream info for `description`, with its channel meta-data; null when the
// library made none. The caller destroys it.
lsl_streaminfo make_stream_info(const LslApi& api, const StreamDescription& description);

}  // namespace sensor::lsl
