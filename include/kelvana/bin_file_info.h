#pragma once
// What a capture file says about its recording: the device configuration written once
// the device was initialised, and how long the recording lasted.
#include <optional>
#include <string>
#include <vector>

#include "kelvana/device_info.h"
#include "kelvana/export.h"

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

// Why `path` is no capture file, said the way a user can act on it, as the `kelvana` tool says
// it: "no such file", "a directory, not a capture file", "not a regular file, so not a capture
// file", "cannot be read: <reason>", "an empty file, not a capture" or "not a capture file".
// Absent when the file starts like a capture (its first record whole and of a known type).
KELVANA_API std::optional<std::string> captureFileProblem(const std::string& path);

}  // namespace sensor
