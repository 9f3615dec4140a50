#pragma once
// How long a capture recorded, as `info` and `replay` show it. The span in the file's header
// is what the writer stored when it closed the file; a damaged header (a timestamp half
// written or overwritten) can claim any span, up to millions of years, so it counts only
// when the data records agree with it.
#include <string>

namespace kelvana {

struct RecordedLength {
    double seconds = 0.0;
    bool header_disagrees = false;  // `seconds` then comes from the data records
};

// `stored_seconds` is the span the kit read (BinFileInfo::replay_duration).
RecordedLength recorded_length(const std::string& path, double stored_seconds);

}  // namespace kelvana
