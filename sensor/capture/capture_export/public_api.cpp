// The application-facing entries of include/kelvana/capture_export.h.
#include "kelvana/capture_export.h"

#include "sensor/capture/capture_export/capture_to_csv.h"

namespace sensor {

// Fills an options struct with the caller's callback, leaving its other fields at their defaults,
// and returns the conversion's whole result.
CaptureExportResult exportCaptureToCsv(const std::string& bin_path, const std::optional<std::string>& csv_path,
                                       CaptureExportProgressCallback on_progress) {
    capture_export::ExportOptions options;
    // The callback came in by value, so it can be moved on without another copy.
    options.on_progress = std::move(on_progress);
    return capture_export::capture_export(bin_path, csv_path, options);
}

std::string defaultCsvPath(const std::string& bin_path) { return capture_export::default_csv_path(bin_path); }

}  // namespace sensor
