#pragma once
// Converting a capture file to CSV, offline, in the application's process: every
// raw notification, command, command response and link event of the capture becomes
// one row, and the notifications are decoded as a live stream would be, each
// decoded batch one more row. The conversion runs on the calling thread and blocks
// it until the file is complete; it needs no device and starts no worker process.
//
// Unlike the kit's other operations, a conversion reports failures by throwing:
//   FileNotFoundError       the capture is missing, empty text or not a regular file
//                           ("bin file not found: <path>"); nothing is created
//   std::invalid_argument   the CSV path names the capture itself; nothing is opened
//   std::system_error       the CSV file cannot be created or written, or the capture
//                           cannot be read (the rows written so far stay on disk)
//   std::runtime_error      the decoder stopped before the capture was fed through
#include "kelvana/export.h"
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace sensor {

class KELVANA_API FileNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CaptureExportProgress {
    std::uint64_t bytes_read = 0;   // of the capture, up to the last record handled
    std::uint64_t bytes_total = 0;  // the capture's size when the conversion began
    std::int64_t rows_written = 0;  // rows after the header row, of every kind
};

struct CaptureExportResult {
    std::string csv_path;
    std::int64_t rows_written = 0;
};

using CaptureExportProgressCallback = std::function<void(const CaptureExportProgress&)>;

// Converts `bin_path` to `csv_path`; without one (or with empty text), to the
// capture's path with its extension replaced by ".csv" (appended when it has none).
// `on_progress` is called on the calling thread now and then, and once at the end.
KELVANA_API CaptureExportResult exportCaptureToCsv(const std::string& bin_path,
                                       const std::optional<std::string>& csv_path = std::nullopt,
                                       CaptureExportProgressCallback on_progress = {});

// The CSV path a conversion without an explicit one writes.
KELVANA_API std::string defaultCsvPath(const std::string& bin_path);

}  // namespace sensor
