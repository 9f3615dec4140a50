#pragma once
// Converting a capture file to CSV, offline, in the application's process: every
// raw notification, command, command response and link event of the capture becomes
// one row, and the notifications are decoded as a live stream would be, each
// decoded batch one more row. The conversion runs on the calling thread and blocks
// it until the file is complete; it needs no device and starts no worker process.
//
// Unlike the kit's other operations, a conversion reports failures by throwing, and
// only these (besides std::bad_alloc); the rows written before a failure stay on disk:
//   FileNotFoundError       the capture is missing, empty text or not a regular file
//                           ("bin file not found: <path>"); nothing is created
//   std::invalid_argument   the CSV path names the capture itself; nothing is opened
//   std::system_error       the CSV file cannot be created or written, or the capture
//                           cannot be read
//   CaptureExportError      a record the conversion cannot handle, named by its position:
//                           a time whose local date is outside the years 1 to 9999 (or
//                           that the system cannot convert), a configuration the decoder
//                           refuses, or a decoder that stopped before the capture was fed
//                           through
// A damaged capture (a record cut short, a length beyond the format's limit) is no
// failure: the conversion ends there with the rows of the records before it. A
// notification the decoder cannot read, or a decoded batch that cannot be made a row,
// is logged as a warning and passed over. An exception thrown by `on_progress` ends the
// conversion and reaches the caller as it is (a way to cancel one).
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

// A record of the capture the conversion cannot handle. `record_index` counts the
// capture's records from 0 (its header record included); `byte_offset` is where the
// record starts in the file. The text names both, the capture and the cause.
class KELVANA_API CaptureExportError : public std::runtime_error {
public:
    CaptureExportError(const std::string& bin_path, std::uint64_t record_index, std::uint64_t byte_offset,
                       const std::string& cause)
        : std::runtime_error(bin_path + ": record " + std::to_string(record_index) + " at byte " +
                             std::to_string(byte_offset) + ": " + cause),
          _record_index(record_index),
          _byte_offset(byte_offset) {}
    std::uint64_t record_index() const noexcept { return _record_index; }
    std::uint64_t byte_offset() const noexcept { return _byte_offset; }

private:
    std::uint64_t _record_index;
    std::uint64_t _byte_offset;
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
