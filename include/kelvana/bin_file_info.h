#pragma once
// What a capture file says about its recording: the device configuration written once
// the device was initialised, and how long the recording lasted.
#include <string>
#include <vector>

#include "kelvana/device_info.h"

namespace sensor {

// One data kind the device was configured to stream.
struct BinFileSignal {
    int signal_kind = 0;  // the SignalKind number as recorded
    double sample_rate = 0.0;
    int channel_count = 0;
};

struct BinFileInfo {
    std::string device_mac;   // exactly as recorded; "" when the record has none
    std::string device_name;  // "" when the record has none
    int version = 0;          // layout version of the configuration record
    int chip_type = 0;
    bool is_universal_stream = false;
    DeviceInfo device_info;
    std::vector<BinFileSignal> signals;
    // Seconds, never negative: the span the writer stored when it closed the file when the
    // first and last data records agree with it, else the span of those records (a damaged
    // header's is logged as a warning), else 0.0.
    double replay_duration = 0.0;
    // The whole configuration record with "replay_duration" added, as JSON text.
    std::string config_json;
};

}  // namespace sensor
