// A capture file's configuration record as the application's BinFileInfo.
#include "kelvana/device_hub.h"

#include <nlohmann/json.hpp>

#include "kelvana/device_info.h"
#include "kelvana/device_info_json.h"
#include "kelvana/signal_kind.h"
#include "kelvana/trace_log.h"
#include "sensor/capture/capture_info/capture_info.h"
#include "sensor/capture/capture_writer/capture_check.h"
#include "sensor/base/common_tools/pyfmt.h"
#include "sensor/app/device_hub/hub_core.h"

namespace sensor {

namespace {

using Json = nlohmann::ordered_json;

// The record comes from a file: every key may be missing or of another kind.
template <typename T>
T value_or(const Json& object, const char* key, T fallback) {
    // Also ends here when the config record itself is not a JSON object, since find() then yields
    // end().
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if constexpr (std::is_same_v<T, std::string>) {
        return it->is_string() ? it->get<std::string>() : fallback;
    } else if constexpr (std::is_same_v<T, bool>) {
        return it->is_boolean() ? it->get<bool>() : fallback;
    } else if constexpr (std::is_floating_point_v<T>) {
        // An integer is accepted for a floating-point field, so a sample rate written as 250 reads
        // as 250.0.
        return it->is_number() ? it->get<T>() : fallback;
    } else {
        // The reverse is refused: a channel count written as 8.0 is not an integer in JSON terms
        // and gives the fallback.
        return it->is_number_integer() ? static_cast<T>(it->get<std::int64_t>()) : fallback;
    }
}

// Reads each field on its own, so one bad value costs only that field and the rest of the record
// still comes through.
BinFileInfo to_bin_file_info(const Json& config) {
    BinFileInfo info;
    info.device_mac = value_or<std::string>(config, "device_mac", "");
    info.device_name = value_or<std::string>(config, "device_name", "");
    info.version = value_or<int>(config, "version", 0);
    info.chip_type = value_or<int>(config, "chip_type", 0);
    info.is_universal_stream = value_or<bool>(config, "is_universal_stream", false);
    // Handed on whatever its JSON kind; without the key, device_info keeps its default-constructed
    // state.
    if (auto it = config.find("device_info"); it != config.end()) info.device_info = device_info_from_json(*it);
    if (auto it = config.find("signal_batchs"); it != config.end() && it->is_array()) {
        for (const auto& slot : *it) {
            // Skipping leaves no gap, so an index into info.signals need not equal the slot's
            // index in the file's array.
            if (!slot.is_object()) continue;
            // A slot without a usable kind is kept as kind 0 rather than dropped.
            const int kind = value_or<int>(slot, "signal_kind", 0);
            // Earlier captures stored the electrode kinds' rate for impedance; it replays at its own.
            const double rate = kind == static_cast<int>(SignalKind::NTF_IMPEDANCE)
                                    ? IMPEDANCE_SAMPLE_RATE
                                    : value_or<double>(slot, "sample_rate", 0.0);
            info.signals.push_back({kind, rate, value_or<int>(slot, "channel_count", 0)});
        }
    }
    info.replay_duration = value_or<double>(config, "replay_duration", 0.0);
    // Names come from the file: bytes that are not UTF-8 must not make the text fail.
    info.config_json = config.dump(-1, ' ', false, Json::error_handler_t::replace);
    return info;
}

}  // namespace

// Returns nullopt only when no config record could be read. A header that disagrees with the data
// records causes a warning, and the info is still returned.
std::optional<BinFileInfo> DeviceHub::getBinFileInfo(const std::string& filePath) const {
    RecordingDuration duration;
    // Fills duration as a side result, which is why header_disagrees is looked at only once a
    // config has come back.
    auto config = get_bin_file_info(filePath, &duration);
    if (!config) return std::nullopt;
    if (duration.header_disagrees)
        TraceLog::w(device_hub::TAG, "getBinFileInfo: the span in the header of " + filePath +
                             " does not fit its data records; the duration comes from them: " +
                             py_float_repr(duration.seconds) + " s");
    return to_bin_file_info(*config);
}

// Passes the capture writer's verdict through unchanged, so applications need only the public
// header for it.
std::optional<std::string> captureFileProblem(const std::string& path) {
    return capture_writer::capture_file_problem(path);
}

}  // namespace sensor
