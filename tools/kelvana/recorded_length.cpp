/*
 * Rereads a capture to settle its length, with the caller's figure as fallback.
 */
#include "tools/kelvana/recorded_length.h"

#include <nlohmann/json.hpp>

#include "sensor/capture/capture_info/capture_info.h"

namespace kelvana {

RecordedLength recorded_length(const std::string& path, double stored_seconds) {
    sensor::RecordingDuration duration;
    // False here means the header went unchecked, not that it agrees with the records.
    if (!sensor::get_bin_file_info(path, &duration)) return {stored_seconds, false};
    return {duration.seconds, duration.header_disagrees};
}

}  // namespace kelvana
