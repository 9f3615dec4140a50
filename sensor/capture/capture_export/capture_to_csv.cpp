#include "sensor/capture/capture_export/capture_to_csv.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "sensor/capture/capture_export/csv_rows.h"
#include "sensor/capture/capture_export/csv_writer.h"
#include "sensor/capture/capture_writer/bin_config.h"
#include "sensor/capture/capture_writer/bin_record_reader.h"
#include "sensor/base/common_tools/shared_flags.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "kelvana/trace_log.h"

namespace sensor::capture_export {

namespace fs = std::filesystem;
namespace cw = capture_writer;

namespace {

// Fails before anything is opened when the output would overwrite the capture
// while it is still to be read (the same file under another spelling or link too).
void refuse_output_over_capture(const std::string& bin_path, const std::string& csv_path) {
    std::error_code ec;
    if (fs::exists(csv_path, ec) && fs::equivalent(bin_path, csv_path, ec))
        throw std::invalid_argument("csv path names the capture file itself: " + csv_path);
}

// The CSV field of the last text asked for: the rows of a capture repeat one MAC.
class CsvFieldCache {
public:
    std::string_view of(std::string_view text) {
        if (!_valid || text != _text) {
            _text.assign(text);
            _field.assign(2 * text.size() + 2, '\0');
            _field.resize(static_cast<std::size_t>(put_csv_field(_field.data(), text) - _field.data()));
            _valid = true;
        }
        return _field;
    }

private:
    bool _valid = false;
    std::string _text;
    std::string _field;
};

std::uint64_t file_size_or_zero(const std::string& path) {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(n);
}

// One call's state, all on the calling thread.
class Conversion {
public:
    Conversion(std::string bin_path, std::string csv_path, const ExportOptions& options)
        : _bin_path(std::move(bin_path)), _csv_path(std::move(csv_path)), _options(options), _writer(_csv_path) {
        _writer.write_row(CSV_HEADER);
        _progress.bytes_total = file_size_or_zero(_bin_path);
    }

    ~Conversion() {
        if (!_ctx) return;
        try {
            _ctx->close();
        } catch (...) {
        }
    }

    CaptureExportResult run() {
        convert_records();
        _writer.close();
        report_progress();
        TraceLog::i(TAG, "capture_export: " + _bin_path + " -> " + _csv_path + " (" +
                             std::to_string(_progress.rows_written) + " rows)");
        return {_csv_path, _progress.rows_written};
    }

private:
    void convert_records() {
        cw::BinRecordReader records(_bin_path);
        std::uint64_t handled = 0;
        cw::BinRecord record;  // its payload storage serves every record
        while (records.next(record)) {
            _last_ts = record.ts_ms;
            const std::uint64_t offset = _progress.bytes_read;
            _progress.bytes_read += cw::HEADER_SIZE + record.payload.size();
            try {
                switch (record.record_type) {
                    case cw::BIN_RECORD_CONFIG: on_config(record.payload); break;
                    case cw::BIN_RECORD_CMD_SEND:
                    case cw::BIN_RECORD_CMD_RECV:
                        write_row(_cmd_row(record.record_type, record.ts_ms, _device_mac, record.payload));
                        break;
                    case cw::BIN_RECORD_EVENT: write_row(event_row(record.ts_ms, _device_mac, record.payload)); break;
                    case cw::BIN_RECORD_DATA:
                        write_raw_row(record);
                        if (_ctx) feed(record.payload);
                        break;
                    default: break;  // header, precise-timestamp and unknown records give no row
                }
            } catch (const std::system_error&) {
                throw;  // reading or writing a file: not the record's fault
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception& e) {
                throw CaptureExportError(_bin_path, handled, offset, e.what());
            }
            const auto every = _options.progress_every_records;
            if (++handled % (every ? every : UINT64_MAX) == 0) report_progress();
        }
        if (_ctx) consume_queued();
    }

    void on_config(const std::vector<std::uint8_t>& payload) {
        auto config = cw::decode_bin_config(payload);
        if (!config) return;
        if (!_ctx) {
            ensure_ctx(*config);
            return;
        }
        // A later configuration: what was queued under the old one is decoded first.
        consume_queued();
        _ctx->load_replay_config(*config);
    }

    void ensure_ctx(const nlohmann::ordered_json& config) {
        const auto mac = config.find("device_mac");
        _device_mac = mac != config.end() && mac->is_string() ? mac->get<std::string>() : std::string();
        // The queue is filled whole between two turns of the decoder: as many spare
        // entries as it holds spare as many allocations.
        _raw_queue = std::make_shared<RawQueue>(common_tools::RUDIZ_DATA_QUEUE_MAXSIZE,
                                                common_tools::RUDIZ_DATA_QUEUE_MAXSIZE);
        // Held before the load, so that a context whose load fails is still closed.
        _ctx = DeviceSessionDataCtx::create(nullptr, _device_mac, _raw_queue, {}, context_clock());
        if (_options.on_context_created) _options.on_context_created(*_ctx);
        _ctx->load_replay_config(config);
        _ctx->_is_data_transfering.store(true);
        _ctx->_deliver_unserialised.store(!_options.serialise_batches);
        _ctx->_on_data_callback = [this](const std::vector<SignalBatchPtr>& batches) { write_parsed_rows(batches); };
    }

    // The context's clock without its watchdog: it watches a live link, and closing a
    // context joins its thread, which on a loaded machine waits for that thread's turn.
    DataCtxClock context_clock() const {
        DataCtxClock clock = _options.clock;
        clock.limits.watchdog_interval = 0;
        return clock;
    }

    // A batch that cannot be made a row is passed over. A file that refuses the rows
    // ends the conversion once the decoder's turn is over: the context would only log it.
    void write_parsed_rows(const std::vector<SignalBatchPtr>& batches) {
        for (const auto& batch : batches) {
            if (_row_failure) return;
            try {
                write_parsed_row(*batch);
            } catch (const std::system_error&) {
                _row_failure = std::current_exception();
            } catch (const std::bad_alloc&) {
                _row_failure = std::current_exception();
            } catch (const std::exception& e) {
                TraceLog::w(TAG, std::string("parsed row passed over: ") + e.what());
            }
        }
    }

    // Queues one notification; a full queue is first decoded whole, as the live
    // parse routine would once it got its turn.
    void feed(const std::vector<std::uint8_t>& payload) {
        const auto fill = [&](RawBytes& entry) { entry.assign(payload.begin(), payload.end()); };
        if (_raw_queue->try_put_reusing(fill)) return;
        consume_queued();
        if (!_raw_queue->try_put_reusing(fill))
            throw std::runtime_error("the decoder stopped; its raw queue stays full");
    }

    // The decoder's turn: every queued notification decoded and its batches written.
    void consume_queued() {
        _ctx->consume_queued(_parsed_results, on_decode_error);
        if (_row_failure) std::rethrow_exception(std::exchange(_row_failure, nullptr));
    }

    static void on_decode_error(const std::string& message) { TraceLog::w(TAG, "parse error: " + message); }

    // The raw row, assembled in the writer's buffer: of its fields only the MAC can
    // need quotes (time text and hex never do).
    void write_raw_row(const cw::BinRecord& record) {
        const std::string_view time = _time_text.format(record.ts_ms);
        const std::string_view mac = _mac_field.of(_device_mac);
        char* p = _writer.reserve(time.size() + mac.size() + 2 * record.payload.size() + 16);
        p = put_text(p, time);
        *p++ = ',';
        p = put_text(p, mac);
        p = put_text(p, ",raw,");
        p = put_hex(p, record.payload);
        _writer.commit(put_text(p, ",,,,,,\r\n"));
        ++_progress.rows_written;
    }

    // _parsed_row's row, assembled in the writer's buffer.
    void write_parsed_row(const SignalBatch& batch) {
        const std::string_view time = _time_text.format(_last_ts);
        const std::string_view mac = _mac_field.of(batch._deviceMac);
        char* p = _writer.reserve(time.size() + mac.size() + parsed_fields_bound(batch) + 16);
        p = put_text(p, time);
        *p++ = ',';
        p = put_text(p, mac);
        p = put_text(p, ",parsed,,");
        p = put_parsed_fields(p, batch, _parsed_texts);
        _writer.commit(put_text(p, "\r\n"));
        ++_progress.rows_written;
    }

    void write_row(const CsvRow& row) {
        _writer.write_row(row);
        ++_progress.rows_written;
    }

    void report_progress() {
        if (_options.on_progress) _options.on_progress(_progress);
    }

    const std::string _bin_path;
    const std::string _csv_path;
    const ExportOptions& _options;
    CsvFileWriter _writer;
    CaptureExportProgress _progress;
    std::string _device_mac;
    std::uint64_t _last_ts = 0;
    std::shared_ptr<RawQueue> _raw_queue;
    ParsedQueue _parsed_results{0};  // used only by the serialised hand-over
    std::shared_ptr<DeviceSessionDataCtx> _ctx;
    std::exception_ptr _row_failure;  // the file's failure under a parsed row, raised after the decoder's turn
    RecordTimeText _time_text;
    CsvFieldCache _mac_field;
    ParsedRowTexts _parsed_texts;
};

}  // namespace

std::string default_csv_path(std::string_view bin_path) {
    const std::size_t slash = bin_path.rfind('/');
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::size_t dot = bin_path.rfind('.');
    if (dot != std::string_view::npos && dot > start) {
        for (std::size_t i = start; i < dot; ++i)
            if (bin_path[i] != '.') return std::string(bin_path.substr(0, dot)) + ".csv";
    }
    return std::string(bin_path) + ".csv";
}

CaptureExportResult capture_export(const std::string& bin_path, const std::optional<std::string>& csv_path,
                                   const ExportOptions& options) {
    std::error_code ec;
    if (bin_path.empty() || !fs::is_regular_file(bin_path, ec)) throw FileNotFoundError("bin file not found: " + bin_path);
    const std::string out = csv_path && !csv_path->empty() ? *csv_path : default_csv_path(bin_path);
    refuse_output_over_capture(bin_path, out);
    Conversion conversion(bin_path, out, options);
    return conversion.run();
}

}  // namespace sensor::capture_export
