// The application-facing entries of include/kelvana/capture_formats.h.
#include "kelvana/capture_formats.h"

#include <array>
#include <utility>

#include "sensor/capture/capture_formats/capture_conversion.h"

namespace sensor {

namespace {

// Read in both directions, so each format and each name may stand here once; a new format also
// needs the array's size raised.
constexpr std::array<std::pair<CaptureFormat, const char*>, 4> kFormatNames{{
    {CaptureFormat::Bdf, "bdf"},
    {CaptureFormat::Edf, "edf"},
    {CaptureFormat::Samples, "samples"},
    {CaptureFormat::Records, "records"},
}};

}  // namespace

// The match is exact, case included: "bdf" is found, "BDF" gives nullopt.
std::optional<CaptureFormat> captureFormatFromName(const std::string& name) {
    for (const auto& [format, text] : kFormatNames)
        if (name == text) return format;
    return std::nullopt;
}

// A value without a row in the table gives an empty string, not an error.
std::string captureFormatName(CaptureFormat format) {
    for (const auto& [f, text] : kFormatNames)
        if (f == format) return text;
    return {};
}

std::vector<CaptureConversionResult> convertCaptures(const std::vector<std::string>& captures,
                                                     const CaptureConversionOptions& options) {
    return capture_formats::convert_captures(captures, options);
}

}  // namespace sensor
