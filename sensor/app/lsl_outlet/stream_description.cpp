#include "sensor/app/lsl_outlet/stream_description.h"

#include <utility>

#include "sensor/base/utf8_text/peer_text.h"
#include "sensor/data_path/kind_naming/kind_naming.h"

namespace sensor::lsl {

namespace {

// LSL's meta-data convention spells units as words ("microvolts") where the kit's table has
// the files' symbols ("uV"); a unit it has no word for goes as the table has it.
std::string lsl_unit(std::string_view unit) {
    static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
        {"uV", "microvolts"}, {"deg", "degrees"}, {"deg/s", "degrees per second"},
        {"kOhm", "kiloohms"}, {"%", "percent"},
    };
    for (const auto& [symbol, word] : kWords)
        if (unit == symbol) return std::string(word);
    return std::string(unit);
}

// The name comes from the device's advertisement: control characters, which the stream's XML
// cannot carry or which would make a receiver's list read otherwise, and bytes that are not
// UTF-8 become '?', as everywhere a device's name is shown.
std::string device_label(std::string_view device_name, std::string_view mac) {
    return replace_control_characters(device_name.empty() ? mac : device_name, '?');
}

}  // namespace

std::string_view stream_type(SignalKind kind) { return kind_naming::naming_of(kind).stream_type; }

StreamDescription describe_data_stream(std::string_view device_name, std::string_view mac, SignalKind kind,
                                       int channel_count, double rate) {
    const std::string type(stream_type(kind));
    StreamDescription d;
    d.name = device_label(device_name, mac) + " " + type;
    d.type = type;
    d.source_id = std::string(mac) + "/" + std::string(signal_kind_name(kind).empty() ? std::to_string(to_int(kind))
                                                                                         : signal_kind_name(kind));
    d.nominal_rate = rate > 0 ? rate : LSL_IRREGULAR_RATE;
    d.format = cft_double64;
    // Channels are named as the kit names them everywhere; a combined motion stream's channel
    // is typed by the block it belongs to.
    for (int i = 0; i < channel_count; ++i)
        d.channels.push_back({kind_naming::channel_label(kind, i, channel_count),
                              lsl_unit(kind_naming::channel_unit(kind, i)),
                              std::string(stream_type(kind_naming::channel_kind(kind, i)))});
    return d;
}

StreamDescription describe_marker_stream(std::string_view device_name, std::string_view mac) {
    StreamDescription d;
    d.name = device_label(device_name, mac) + " Markers";
    d.type = "Markers";
    d.source_id = std::string(mac) + "/Markers";
    d.nominal_rate = LSL_IRREGULAR_RATE;
    d.format = cft_string;
    d.channels.push_back({"Marker", "", "Marker"});
    return d;
}

lsl_streaminfo make_stream_info(const LslApi& api, const StreamDescription& d) {
    lsl_streaminfo info = api.create_streaminfo(d.name.c_str(), d.type.c_str(), static_cast<int32_t>(d.channels.size()),
                                                d.nominal_rate, d.format, d.source_id.c_str());
    if (!info) return nullptr;
    lsl_xml_ptr desc = api.get_desc(info);
    lsl_xml_ptr channels = desc ? api.append_child(desc, "channels") : nullptr;
    if (!channels) return info;  // a stream without meta-data is still a stream
    for (const auto& c : d.channels) {
        lsl_xml_ptr channel = api.append_child(channels, "channel");
        if (!channel) break;
        api.append_child_value(channel, "label", c.label.c_str());
        if (!c.unit.empty()) api.append_child_value(channel, "unit", c.unit.c_str());
        api.append_child_value(channel, "type", c.type.c_str());
    }
    return info;
}

}  // namespace sensor::lsl
