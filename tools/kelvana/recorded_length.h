#pragma once
// How long a capture recorded, as `info` and `replay` show it: the kit's answer
// (sensor::RecordingDuration), whose header span counts only when the data records agree
// with it, with whether the header claimed another.
#include <string>

namespace kelvana {

struct RecordedLength {
    double seconds = 0.0;
    bool header_disagrees = false;  // `seconds` then comes from the data records
};

// `stored_seconds` is the span the kit read (BinFileInfo::replay_duration); it stands when
// the file cannot be read again.
RecordedLength recorded_length(const std::string& path, double stored_seconds);

}  // namespace kelvana
