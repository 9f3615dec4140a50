#pragma once
// A capture's records read front to back, as every offline conversion reads them.
#include <cstdint>
#include <functional>
#include <string>

#include "kelvana/capture_export.h"
#include "sensor/capture/capture_decoding/capture_extent.h"
#include "sensor/capture/capture_writer/bin_record.h"

namespace sensor::capture_decoding {

struct RecordWalkSetup {
    // Called every this many records (0: never) and not at the end.
    std::uint64_t progress_every = 4096;
    std::function<void()> on_progress;
    // The capture as a conversion's first read found it: the walk stops at its length and
    // checks it reads the records the earlier reads did (none: the file as it is).
    CaptureExtent* extent = nullptr;
};

// Hands each record of `bin_path` to `handle` until it returns false or the records end
// (a damaged record ends them too), counting the bytes read into `progress.bytes_read`.
// An exception from `handle` becomes CaptureExportError naming the record, except a file's
// failure (std::system_error) and std::bad_alloc, which are not the record's fault and
// pass as they are. Returns the records handled.
std::uint64_t walk_records(const std::string& bin_path, CaptureExportProgress& progress,
                           const std::function<bool(const capture_writer::BinRecord&)>& handle,
                           const RecordWalkSetup& setup = {});

}  // namespace sensor::capture_decoding
