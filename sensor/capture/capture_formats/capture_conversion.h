#pragma once
// The conversions of include/kelvana/capture_formats.h: each capture is looked at
// first (capture_probe.h), the outputs are planned and staged, and a second read
// decodes the whole capture into them, record by record, so memory does not grow
// with the capture's length.
#include <string>
#include <vector>

#include "kelvana/capture_formats.h"

namespace sensor::capture_formats {

// Captures whose streams started within this many seconds of the earliest share its
// time origin.
inline constexpr double ALIGNED_START_WINDOW_S = 5.0;

// BDF+ and EDF+ are written through EDFlib, which a build may go without (KELVANA_EDF_EXPORT
// off: the Windows build). Such a build refuses those formats, with this reason, before it
// reads anything; the CSV formats convert as always.
inline constexpr const char* kEdfUnavailable =
    "BDF+/EDF+ export is not available in this build: the EDF writer library is not part of it; "
    "convert to samples or records";
bool format_available(CaptureFormat format);

// Throws std::invalid_argument for a format this build cannot write (format_available).
std::vector<CaptureConversionResult> convert_captures(const std::vector<std::string>& captures,
                                                      const CaptureConversionOptions& options);

}  // namespace sensor::capture_formats
