/*
 * Logs a conversion request, then runs the conversion and hands back just the CSV path from its
 * result.
 */
#include "sensor/capture/capture_export/export_request.h"

#include "sensor/capture/capture_export/capture_to_csv.h"
#include "kelvana/trace_log.h"

namespace sensor::capture_export {

std::string parseCaptureExport(const std::string& bin_path, const std::optional<std::string>& csv_path) {
    // The log shows "None" for an absent csv_path; the conversion still receives the empty
    // optional.
    TraceLog::controller(HUB_TAG, "parseCaptureExport called: " + bin_path + " -> " + csv_path.value_or("None"));
    return capture_export(bin_path, csv_path).csv_path;
}

}  // namespace sensor::capture_export
