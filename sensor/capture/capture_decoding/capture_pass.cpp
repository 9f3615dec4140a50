/*
 * Drives one front-to-back decode of a capture. The record walk hands each record to handle(),
 * which shows it to the caller and then, by its type, may pass it to the decoder, whose batches
 * come back through deliver(). What on_batches throws is kept in _batch_failure, ends the walk
 * after the current record and is rethrown outside it, while what the other callbacks throw passes
 * through the walk. Once the walk is over, the queue and the stream's tail must be decoded before
 * the decoder's counters are copied into the summary.
 */
#include "sensor/capture/capture_decoding/capture_pass.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "sensor/capture/capture_decoding/offline_decoder.h"
#include "sensor/capture/capture_decoding/record_walk.h"
#include "sensor/capture/capture_writer/capture_check.h"

namespace sensor::capture_decoding {

namespace cw = capture_writer;

namespace {

// Good for one run(): the summary and _decode_ended are never reset.
class CapturePass {
public:
    // decoder_setup() runs during member initialisation and reads _options and _callbacks, so both
    // must stay declared before _decoder.
    CapturePass(const std::string& bin_path, const CapturePassCallbacks& callbacks, const CapturePassOptions& options,
                CaptureExportProgress& progress)
        : _bin_path(bin_path), _callbacks(callbacks), _options(options), _progress(progress), _decoder(decoder_setup()) {
        _progress.bytes_total = options.extent ? options.extent->bytes() : file_size_or_zero(bin_path);
    }

    CapturePassSummary run() {
        RecordWalkSetup walk;
        walk.progress_every = _options.progress_every;
        walk.on_progress = _callbacks.on_progress;
        walk.extent = _options.extent;
        const std::uint64_t index =
            walk_records(_bin_path, _progress, [this](const cw::BinRecord& r) { return handle(r); }, walk);
        // What an output threw ended the walk: raised as it is, outside the walk, which would
        // name the record in a failure of its own. Else the capture's end ends its stream.
        decode_queued();
        // Skipped after a failure, since deliver() would drop the tail's batches anyway.
        if (!_batch_failure) _decoder.end_stream();
        raise_batch_failure();
        _summary.dropped_before_config = _decoder.dropped_before_config();
        // The walk may have found the extent's last record still being written when it was fixed.
        if (_options.extent) _progress.bytes_total = _options.extent->bytes();
        _summary.unsettled_anchors = _decoder.unsettled_anchors();
        _summary.bytes_read = _progress.bytes_read;
        _summary.bytes_total = _progress.bytes_total;
        // Bytes left over mean damage, unless decode_ms ended the walk on purpose. With 3 records
        // handled, 900 bytes read and 1000 in total, the damage is record index 3 at byte 900.
        if (!_decode_ended && _progress.bytes_read < _progress.bytes_total)
            _summary.damage = CaptureDamage{index, _progress.bytes_read, _progress.bytes_total};
        return _summary;
    }

private:
    OfflineDecoderSetup decoder_setup() {
        OfflineDecoderSetup setup;
        setup.clock = _options.clock;
        setup.serialise_batches = _options.serialise_batches;
        setup.values_unwanted = _options.values_unwanted;
        setup.on_context_created = _options.on_context_created;
        setup.on_first_config = _callbacks.on_config;
        // Captures this, so the pass must stay where it was built; the decoder's deleted copy
        // constructor keeps it from being copied or moved.
        setup.on_batches = [this](const std::vector<SignalBatchPtr>& batches) { deliver(batches); };
        return setup;
    }

    void deliver(const std::vector<SignalBatchPtr>& batches) {
        // One turn of the decoder may deliver several times before handle() can end the walk, so
        // whatever follows the first failure is dropped here.
        if (_batch_failure || !_callbacks.on_batches) return;
        try {
            _callbacks.on_batches(batches);
        } catch (...) {
            _batch_failure = std::current_exception();
        }
    }

    // The decoder's turn; an output's failure under it ends the walk, and run() raises it.
    void decode_queued() { _decoder.decode_queued(); }

    void raise_batch_failure() {
        if (_batch_failure) std::rethrow_exception(std::exchange(_batch_failure, nullptr));
    }

    // Returns false to end the walk, with the current record already counted as read.
    bool handle(const cw::BinRecord& record) {
        if (_callbacks.on_record) _callbacks.on_record(record);
        switch (record.record_type) {
            case cw::BIN_RECORD_CONFIG: on_config(record); break;
            case cw::BIN_RECORD_EVENT: on_event(record); break;
            case cw::BIN_RECORD_CMD_SEND: _decoder.add_stream_record(record); break;
            case cw::BIN_RECORD_DATA: on_data(record); break;
            default: break;
        }
        // Decoding happens within add_config, add_stream_record and add_data too.
        return !_decode_ended && !_batch_failure;
    }

    // The first configuration reaches on_config through the decoder, before the batches of
    // the notifications held for it.
    void on_config(const cw::BinRecord& record) {
        _decoder.add_config(record.payload);
        // A payload that does not decode leaves no context if none was built before, hence the
        // check; once there is one, the callback runs even after such a payload.
        if (_callbacks.on_config_loaded && _decoder.has_context()) _callbacks.on_config_loaded(*_decoder.context());
    }

    void on_event(const cw::BinRecord& record) {
        ++_summary.events;
        const std::string name(record.payload.begin(), record.payload.end());
        if (_options.decode_before_events) decode_queued();
        if (name == "stream_start" && !_summary.first_stream_start_ts) _summary.first_stream_start_ts = record.ts_ms;
        // A stop or a lost link may make the decoder deliver the stream's last batches here, so
        // they reach the caller before on_event does.
        _decoder.add_stream_record(record);
        if (_callbacks.on_event) _callbacks.on_event(record.ts_ms, name);
    }

    // The record that passes decode_ms is still counted in data_records and last_data_ts, though
    // it is not decoded.
    void on_data(const cw::BinRecord& record) {
        ++_summary.data_records;
        if (!_summary.first_data_ts) _summary.first_data_ts = record.ts_ms;
        _summary.last_data_ts = record.ts_ms;
        // The decode_ms limit is not checked on this path, but the first record's time is already
        // set, so the limit counts from it even when that record had to wait for a configuration.
        if (!_decoder.has_context()) {
            // Held by the decoder until the configuration comes.
            _decoder.add_data(record.ts_ms, record.payload);
            return;
        }
        // The limit itself is still inside: with a first record at 1000 ms and decode_ms 500, one
        // at 1500 is decoded and one at 1501 ends the pass.
        if (_options.decode_ms && record.ts_ms > *_summary.first_data_ts + *_options.decode_ms) {
            _decode_ended = true;
            return;
        }
        _decoder.add_data(record.ts_ms, record.payload);
        if (_options.decode_each_record) decode_queued();
    }

    // The caller's arguments are held by reference and must outlive the pass, as they do in
    // decode_capture.
    const std::string& _bin_path;
    const CapturePassCallbacks& _callbacks;
    const CapturePassOptions& _options;
    CaptureExportProgress& _progress;
    CapturePassSummary _summary;
    std::exception_ptr _batch_failure;
    // Last: its context, closed first, delivers into the members above.
    OfflineDecoder _decoder;
    // Set only by the decode_ms limit, so that run() can tell a chosen end from damage.
    bool _decode_ended = false;
};

}  // namespace

// The walk adds to progress.bytes_read without resetting it, so it must be zero on entry for the
// damage offset to be a position in the capture.
CapturePassSummary decode_capture(const std::string& bin_path, const CapturePassCallbacks& callbacks,
                                  const CapturePassOptions& options, CaptureExportProgress& progress) {
    CapturePass pass(bin_path, callbacks, options, progress);
    return pass.run();
}

CapturePassSummary decode_capture(const std::string& bin_path, const CapturePassCallbacks& callbacks,
                                  const CapturePassOptions& options) {
    CaptureExportProgress progress;
    return decode_capture(bin_path, callbacks, options, progress);
}

std::optional<CaptureDamage> find_damage(const std::string& bin_path) {
    const auto at = cw::capture_damage(bin_path);
    if (!at) return std::nullopt;
    return CaptureDamage{at->record_index, at->byte_offset, at->bytes_total};
}

// The record index is left out; the text ends like "at byte 900 of 1000".
std::string damage_text(const CaptureDamage& damage) {
    return "damaged record (cut short, or longer than a capture's record can be) at byte " +
           std::to_string(damage.byte_offset) + " of " + std::to_string(damage.bytes_total);
}

}  // namespace sensor::capture_decoding
