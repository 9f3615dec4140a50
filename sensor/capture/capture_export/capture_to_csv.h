#pragma once
// The conversion of one capture file to CSV (rows: csv_rows.h). It reads the capture
// once, front to back, writing a row per record in file order, and feeds the raw
// notifications through a device data context of its own, built from the capture's
// first configuration record with no device behind it; every batch that context
// delivers becomes a parsed row. Runs on the calling thread, which also runs the
// context's decoding whenever its raw queue is full, before a later configuration and
// at the end: nothing waits or sleeps.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvana/capture_export.h"
#include "sensor/data_path/stream_decoder/data_ctx_clock.h"

namespace sensor {
class DeviceSessionDataCtx;
}

namespace sensor::capture_export {

struct ExportOptions {
    // The context's clock.
    DataCtxClock clock;
    CaptureExportProgressCallback on_progress;
    std::uint64_t progress_every_records = 4096;
    // True: decoded batches reach the rows serialised and read back, as they cross a
    // live stream's result queue. False (the default): handed over as they are,
    // fitted to the same value types, which gives the same rows for far less work.
    bool serialise_batches = false;
    // Called with the context right after it is built (before its configuration is
    // loaded): a seam for tests.
    std::function<void(DeviceSessionDataCtx&)> on_context_created;
};

// The capture's path with its extension replaced by ".csv", or with ".csv" appended
// when its last component has none (a leading dot does not start an extension).
std::string default_csv_path(std::string_view bin_path);

// Converts `bin_path` into `csv_path` (absent or empty: default_csv_path). Throws
// as include/kelvana/capture_export.h describes; logs "capture_export: <bin> -> <csv>
// (<n> rows)" at the end of a conversion that succeeded.
CaptureExportResult capture_export(const std::string& bin_path, const std::optional<std::string>& csv_path = std::nullopt,
                                   const ExportOptions& options = {});

}  // namespace sensor::capture_export
