#include "sensor/capture/capture_formats/capture_reading.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "sensor/base/common_tools/shared_flags.h"
#include "sensor/capture/capture_writer/bin_config.h"
#include "sensor/capture/capture_writer/bin_record_reader.h"
#include "sensor/capture/capture_writer/capture_check.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "kelvana/trace_log.h"

namespace sensor::capture_formats {

namespace cw = capture_writer;

namespace {

constexpr std::string_view TAG = "CaptureFormats";

std::uint64_t file_size_or_zero(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(n);
}

class Reading {
public:
    Reading(const std::string& bin_path, const CaptureReadCallbacks& callbacks, const CaptureReadOptions& options)
        : _bin_path(bin_path), _callbacks(callbacks), _options(options) {
        _progress.bytes_total = file_size_or_zero(bin_path);
    }
    ~Reading() {
        if (!_ctx) return;
        try {
            _ctx->close();
        } catch (...) {
        }
    }

    CaptureReadSummary run() {
        cw::BinRecordReader records(_bin_path);
        cw::BinRecord record;
        std::uint64_t index = 0;
        while (!_decode_ended && records.next(record)) {
            const std::uint64_t offset = _progress.bytes_read;
            _progress.bytes_read += cw::HEADER_SIZE + record.payload.size();
            try {
                handle(record);
            } catch (const std::system_error&) {
                throw;
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception& e) {
                throw CaptureExportError(_bin_path, index, offset, e.what());
            }
            if (++index % 4096 == 0 && _callbacks.on_progress) _callbacks.on_progress(_progress);
        }
        if (_ctx) consume_queued();
        _summary.bytes_read = _progress.bytes_read;
        _summary.bytes_total = _progress.bytes_total;
        if (!_decode_ended && _progress.bytes_read < _progress.bytes_total)
            _summary.damage = CaptureDamage{index, _progress.bytes_read, _progress.bytes_total};
        if (_callbacks.on_progress) _callbacks.on_progress(_progress);
        return _summary;
    }

private:
    void handle(const cw::BinRecord& record) {
        switch (record.record_type) {
            case cw::BIN_RECORD_CONFIG: on_config(record.payload); break;
            case cw::BIN_RECORD_EVENT: on_event(record); break;
            case cw::BIN_RECORD_DATA: on_data(record); break;
            default: break;
        }
    }

    void on_config(const std::vector<std::uint8_t>& payload) {
        auto config = cw::decode_bin_config(payload);
        if (!config) return;
        if (_ctx) {
            consume_queued();
            _ctx->load_replay_config(*config);
            return;
        }
        const auto mac = config->find("device_mac");
        const std::string device_mac = mac != config->end() && mac->is_string() ? mac->get<std::string>() : "";
        _raw_queue = std::make_shared<RawQueue>(common_tools::RUDIZ_DATA_QUEUE_MAXSIZE,
                                                common_tools::RUDIZ_DATA_QUEUE_MAXSIZE);
        DataCtxClock clock;
        clock.limits.watchdog_interval = 0;  // no live link to watch
        _ctx = DeviceSessionDataCtx::create(nullptr, device_mac, _raw_queue, {}, clock);
        _ctx->load_replay_config(*config);
        _ctx->_is_data_transfering.store(true);
        _ctx->_deliver_unserialised.store(true);
        _ctx->_on_data_callback = [this](const std::vector<SignalBatchPtr>& batches) {
            if (_callbacks.on_batches) _callbacks.on_batches(batches);
        };
        if (_callbacks.on_config) _callbacks.on_config(*config, *_ctx);
    }

    void on_event(const cw::BinRecord& record) {
        ++_summary.events;
        const std::string name(record.payload.begin(), record.payload.end());
        if (_ctx) consume_queued();
        if (name == "stream_start") start_stream(record.ts_ms);
        if (_callbacks.on_event) _callbacks.on_event(record.ts_ms, name);
    }

    // A stream started again begins its samples afresh, as the live decoder does when
    // it starts streaming; their absolute times count from this start.
    void start_stream(std::uint64_t ts_ms) {
        if (!_summary.first_stream_start_ts) _summary.first_stream_start_ts = ts_ms;
        if (!_ctx) return;
        if (_anchored) _ctx->clear();
        _ctx->_note_stream_start_ts(static_cast<std::int64_t>(ts_ms), static_cast<std::int64_t>(ts_ms));
        _anchored = true;
    }

    void on_data(const cw::BinRecord& record) {
        ++_summary.data_records;
        if (!_summary.first_data_ts) _summary.first_data_ts = record.ts_ms;
        _summary.last_data_ts = record.ts_ms;
        if (!_ctx) return;
        if (_options.decode_ms && record.ts_ms > *_summary.first_data_ts + *_options.decode_ms) {
            _decode_ended = true;
            return;
        }
        // A capture without a stream start record counts from its first notification.
        if (!_anchored) start_stream(record.ts_ms);
        const auto fill = [&](RawBytes& entry) { entry.assign(record.payload.begin(), record.payload.end()); };
        if (_raw_queue->try_put_reusing(fill)) return;
        consume_queued();
        if (!_raw_queue->try_put_reusing(fill)) throw std::runtime_error("the decoder stopped; its raw queue stays full");
    }

    void consume_queued() {
        _ctx->consume_queued(_parsed, [](const std::string& message) { TraceLog::w(TAG, "parse error: " + message); });
    }

    const std::string& _bin_path;
    const CaptureReadCallbacks& _callbacks;
    const CaptureReadOptions& _options;
    CaptureExportProgress _progress;
    CaptureReadSummary _summary;
    std::shared_ptr<RawQueue> _raw_queue;
    ParsedQueue _parsed{0};
    std::shared_ptr<DeviceSessionDataCtx> _ctx;
    bool _anchored = false;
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
