/*
 * Reads a capture record by record, keeping the byte count and record index that place a failure,
 * until the handler returns false or the reader has no more.
 */
#include "sensor/capture/capture_decoding/record_walk.h"

#include <exception>
#include <new>
#include <optional>
#include <system_error>

#include "sensor/capture/capture_writer/bin_record_reader.h"

namespace sensor::capture_decoding {

namespace cw = capture_writer;

std::uint64_t walk_records(const std::string& bin_path, CaptureExportProgress& progress,
                           const std::function<bool(const cw::BinRecord&)>& handle, const RecordWalkSetup& setup) {
    cw::BinRecordReader records(bin_path, setup.extent ? setup.extent->bytes() : UINT64_MAX);
    std::optional<CaptureExtent::Read> same_records;
    if (setup.extent) same_records.emplace(*setup.extent);
    cw::BinRecord record;  // its payload storage serves every record
    std::uint64_t handled = 0;
    // Zero would be a division by zero in the modulo below; the largest value in effect turns the
    // reports off.
    const std::uint64_t every = setup.progress_every ? setup.progress_every : UINT64_MAX;
    bool go_on = true;
    while (go_on && records.next(record)) {
        const std::uint64_t offset = progress.bytes_read;
        // Counted before the handler runs, so callbacks see this record included, while offset
        // keeps its start for the error.
        progress.bytes_read += cw::HEADER_SIZE + record.payload.size();
        if (same_records) same_records->record(record, handled);
        try {
            go_on = handle(record);
        } catch (const std::system_error&) {
            // Passed on unchanged, like std::bad_alloc; both derive from std::exception, so these
            // handlers must come before that one.
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            throw CaptureExportError(bin_path, handled, offset, e.what());
        }
        if (++handled % every == 0 && setup.on_progress) setup.on_progress();
    }
    // Not reached when the handler throws.
    if (same_records) same_records->ended(records.cut_by_limit());
    return handled;
}

}  // namespace sensor::capture_decoding
