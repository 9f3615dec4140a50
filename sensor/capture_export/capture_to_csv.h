#pragma once
// The conversion of one capture file to CSV (rows: csv_rows.h). It reads the capture
// once, front to back, writing a row per record in file order, and feeds the raw
// notifications through a device data context of its own, built from the capture's
// first configuration record with no device behind it; every batch that context
// delivers becomes a parsed row. Runs on the calling thread, which it blocks: an
// event loop of the call's own carries the reading task and the context's parse
// routine, which take turns only where one of them waits.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvana/capture_export.h"
#include "sensor/stream_decoder/data_ctx_clock.h"

namespace sensor {
class DeviceSessionDataCtx;
}

namespace sensor::capture_export {

// The conversion's waits, in seconds. The reading task yields to the parse routine
// only through them.
struct ExportTiming {
    double full_queue_retry = 0.01;      // raw queue full: wait, then put again
    double reconfig_drain_limit = 10.0;  // later configuration: drain the raw queue at most this long
    double reconfig_drain_poll = 0.01;
    double reconfig_settle = 0.05;       // then wait this long before reloading
    double final_drain_limit = 30.0;     // after the last record: drain at most this long
    double final_drain_poll = 0.05;
    double final_settle = 0.5;           // then wait this long before stopping the parse routine
};

struct ExportOptions {
    // Wall clock and sleep of the conversion's waits, and the context's own clock.
    DataCtxClock clock;
    ExportTiming timing;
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
