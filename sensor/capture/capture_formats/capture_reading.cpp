/*
 * Walks a capture's records in file order, feeds them to an offline decoder and gathers counts and
 * times into a summary. run() drives the walk; handle() sorts records by type and its result says
 * whether to go on. Data records go to the decoder, and decode_queued() runs before an event is
 * passed on and once more after the walk, so batches and events keep their order. find_damage and
 * damage_text work without the decoder.
 */
#include "sensor/capture/capture_formats/capture_reading.h"

#include <nlohmann/json.hpp>

#include "sensor/capture/capture_decoding/offline_decoder.h"
#include "sensor/capture/capture_decoding/record_walk.h"
#include "sensor/capture/capture_writer/capture_check.h"

namespace sensor::capture_formats {

namespace cw = capture_writer;

namespace {

// Holds references to the caller's path, callbacks and options, so it must not outlive them. Its
// counters and _decode_ended are not reset, so one object serves one run().
class Reading {
public:
    Reading(const std::string& bin_path, const CaptureReadCallbacks& callbacks, const CaptureReadOptions& options)
        : _bin_path(bin_path), _callbacks(callbacks), _options(options), _decoder(decoder_setup(callbacks)) {
        _progress.bytes_total = capture_decoding::file_size_or_zero(bin_path);
    }

    CaptureReadSummary run() {
        capture_decoding::RecordWalkSetup walk;
        walk.on_progress = [this] {
            if (_callbacks.on_progress) _callbacks.on_progress(_progress);
        };
        const std::uint64_t index =
            capture_decoding::walk_records(_bin_path, _progress, [this](const cw::BinRecord& r) { return handle(r); }, walk);
        // Data that follow the last event can still be queued here; their batches go out before
        // the final progress report.
        _decoder.decode_queued();
        _summary.bytes_read = _progress.bytes_read;
        _summary.bytes_total = _progress.bytes_total;
        // Unread bytes count as damage only when decode_ms did not end the walk, since that stop
        // leaves the rest of the file unread on purpose.
        if (!_decode_ended && _progress.bytes_read < _progress.bytes_total)
            _summary.damage = CaptureDamage{index, _progress.bytes_read, _progress.bytes_total};
        if (_callbacks.on_progress) _callbacks.on_progress(_progress);
        return _summary;
    }

private:
    static capture_decoding::OfflineDecoderSetup decoder_setup(const CaptureReadCallbacks& callbacks) {
        capture_decoding::OfflineDecoderSetup setup;
        setup.on_batches = [&callbacks](const std::vector<SignalBatchPtr>& batches) {
            if (callbacks.on_batches) callbacks.on_batches(batches);
        };
        return setup;
    }

    bool handle(const cw::BinRecord& record) {
        switch (record.record_type) {
            case cw::BIN_RECORD_CONFIG: on_config(record.payload); break;
            case cw::BIN_RECORD_EVENT: on_event(record); break;
            case cw::BIN_RECORD_DATA: on_data(record); break;
            default: break;
        }
        return !_decode_ended;
    }

    void on_config(const std::vector<std::uint8_t>& payload) {
        const auto first = _decoder.add_config(payload);
        if (first && _callbacks.on_config) _callbacks.on_config(*first, *_decoder.context());
    }

    // Everything decoded before the event is delivered before it.
    void on_event(const cw::BinRecord& record) {
        ++_summary.events;
        const std::string name(record.payload.begin(), record.payload.end());
        _decoder.decode_queued();
        // The first start wins. A data record decoded earlier has already filled this field, and a
        // later stream_start does not replace it.
        if (name == "stream_start" && !_summary.first_stream_start_ts) _summary.first_stream_start_ts = record.ts_ms;
        _decoder.add_event(record.ts_ms, name);
        if (_callbacks.on_event) _callbacks.on_event(record.ts_ms, name);
    }

    void on_data(const cw::BinRecord& record) {
        // Counted before the checks below, so the summary includes data records met before a
        // context exists and the one that ends decoding.
        ++_summary.data_records;
        if (!_summary.first_data_ts) _summary.first_data_ts = record.ts_ms;
        _summary.last_data_ts = record.ts_ms;
        if (!_decoder.has_context()) return;
        // The limit is inclusive: with the first data record at 1000 and decode_ms 500, a record
        // at 1500 is still decoded and one at 1501 ends the walk.
        if (_options.decode_ms && record.ts_ms > *_summary.first_data_ts + *_options.decode_ms) {
            _decode_ended = true;
            return;
        }
        // A capture without a stream start record counts from its first notification.
        if (!_summary.first_stream_start_ts) _summary.first_stream_start_ts = record.ts_ms;
        _decoder.add_data(record.ts_ms, record.payload);
    }

    const std::string& _bin_path;
    const CaptureReadCallbacks& _callbacks;
    const CaptureReadOptions& _options;
    CaptureExportProgress _progress;
    CaptureReadSummary _summary;
    capture_decoding::OfflineDecoder _decoder;
    bool _decode_ended = false;
};

}  // namespace

CaptureReadSummary read_capture(const std::string& bin_path, const CaptureReadCallbacks& callbacks,
                                const CaptureReadOptions& options) {
    Reading reading(bin_path, callbacks, options);
    return reading.run();
}

std::optional<CaptureDamage> find_damage(const std::string& bin_path) {
    const auto at = cw::capture_damage(bin_path);
    if (!at) return std::nullopt;
    return CaptureDamage{at->record_index, at->byte_offset, at->bytes_total};
}

std::string damage_text(const CaptureDamage& damage) {
    return "damaged record (cut short, or longer than a capture's record can be) at byte " +
           std::to_string(damage.byte_offset) + " of " + std::to_string(damage.bytes_total);
}

}  // namespace sensor::capture_formats
