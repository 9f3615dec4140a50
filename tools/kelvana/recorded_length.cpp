#include "tools/kelvana/recorded_length.h"

#include <algorithm>
#include <cmath>

#include "sensor/capture_info/capture_info.h"

namespace kelvana {

RecordedLength recorded_length(const std::string& path, double stored_seconds) {
    double from_data = 0.0;
    if (const auto span = sensor::scan_bin_data_span(path))
        from_data = std::max(0.0, (static_cast<double>(span->last_ts) - static_cast<double>(span->first_ts)) / 1000.0);
    // Both are whole milliseconds: a written header matches its data records exactly.
    if (std::abs(stored_seconds - from_data) < 0.0005) return {stored_seconds, false};
    return {from_data, true};
}

}  // namespace kelvana
