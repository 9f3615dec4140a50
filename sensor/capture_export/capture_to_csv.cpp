#include "sensor/capture_export/capture_to_csv.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "sensor/capture_export/csv_rows.h"
#include "sensor/capture_export/csv_writer.h"
#include "sensor/capture_export/serial_worker.h"
#include "sensor/capture_writer/bin_config.h"
#include "sensor/capture_writer/bin_record_reader.h"
#include "sensor/common_tools/shared_flags.h"
#include "kelvana/signal_batch.h"
#include "sensor/stream_decoder/device_session_data_ctx.h"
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

// A stretch of the capture on its way to the file: the rows of its records in file
// order, the notifications among them, and the parsed rows their decoding gave, with
// where each turn of the decoder put its rows (after which notification's raw row).
struct Stretch {
    struct Notification {
        std::size_t row_end;  // in `rows`, the end of its raw row
        std::uint64_t record_index;
        std::uint64_t byte_offset;
        std::uint64_t ts_ms;
    };
    struct Turn {
        std::size_t after;       // the notification whose feeding ran the turn; kAtEnd: after every row
        std::size_t parsed_end;  // in `parsed`, the end of the turn's rows
        std::int64_t parsed_rows;
    };
    static constexpr std::size_t kAtEnd = SIZE_MAX;

    CsvText rows;
    std::int64_t row_count = 0;
    std::vector<Notification> notifications;
    std::vector<RawBytes> payloads;  // one per notification; their storage is kept
    // A turn after the last notification (before a later configuration, at the end),
    // with the time its parsed rows carry and, for a configuration, the record whose
    // failure it is.
    bool turn_at_end = false;
    std::uint64_t end_ts_ms = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> end_record;  // index, byte offset
    CsvText parsed;
    std::vector<Turn> turns;
    std::optional<std::size_t> failed_at;  // the notification whose feeding failed

    void clear() {
        rows.clear();
        row_count = 0;
        notifications.clear();
        turn_at_end = false;
        end_record.reset();
        parsed.clear();
        turns.clear();
        failed_at.reset();
    }
};

// One call's state. The calling thread reads the capture, makes the rows of its
// records and writes the file; the decoding of a stretch of notifications and its
// parsed rows run on a thread of their own while the next stretch is read. The rows
// reach the file in the order a conversion on one thread gives: the decoder is fed
// exactly as it would be there, and each turn's parsed rows go in after the raw row
// of the notification that ran the turn.
class Conversion {
public:
    Conversion(std::string bin_path, std::string csv_path, const ExportOptions& options)
        : _bin_path(std::move(bin_path)), _csv_path(std::move(csv_path)), _options(options), _writer(_csv_path) {
        _writer.write_row(CSV_HEADER);
        _progress.bytes_total = file_size_or_zero(_bin_path);
    }

    ~Conversion() {
        try {
            _decoding.wait();
        } catch (...) {
        }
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
    // The notifications of a stretch: as many as the decoder's raw queue holds.
    static constexpr std::size_t kStretchNotifications = common_tools::RUDIZ_DATA_QUEUE_MAXSIZE;
    // The rows a stretch holds before it is written even without notifications.
    static constexpr std::size_t kStretchBytes = 1u << 20;

    void convert_records() {
        try {
            read_records();
        } catch (...) {
            // The rows of the records before the failure reach the file, the parsed
            // rows of their notifications too; a failure among those came first.
            auto failure = std::current_exception();
            try {
                if (!_stopped) finish_stretches();
            } catch (...) {
                failure = std::current_exception();
            }
            std::rethrow_exception(failure);
        }
        _reading->turn_at_end = _ctx != nullptr;
        _reading->end_ts_ms = _last_ts;
        finish_stretches();
    }

    void read_records() {
        cw::BinRecordReader records(_bin_path);
        std::uint64_t handled = 0;
        cw::BinRecord record;  // its payload storage serves every record
        while (records.next(record)) {
            _last_ts = record.ts_ms;
            const std::uint64_t offset = _progress.bytes_read;
            _progress.bytes_read += cw::HEADER_SIZE + record.payload.size();
            try {
                switch (record.record_type) {
                    case cw::BIN_RECORD_CONFIG: on_config(record, handled, offset); break;
                    case cw::BIN_RECORD_CMD_SEND:
                    case cw::BIN_RECORD_CMD_RECV:
                        write_row(_cmd_row(record.record_type, record.ts_ms, _device_mac, record.payload));
                        break;
                    case cw::BIN_RECORD_EVENT: write_row(event_row(record.ts_ms, _device_mac, record.payload)); break;
                    case cw::BIN_RECORD_DATA:
                        write_raw_row(record);
                        if (_ctx) add_notification(record, handled, offset);
                        break;
                    default: break;  // header, precise-timestamp and unknown records give no row
                }
            } catch (const std::system_error&) {
                throw;  // reading or writing a file: not the record's fault
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const CaptureExportError&) {
                throw;  // a notification's, already named
            } catch (const std::exception& e) {
                throw CaptureExportError(_bin_path, handled, offset, e.what());
            }
            if (_reading->notifications.size() >= kStretchNotifications || _reading->rows.size() >= kStretchBytes)
                hand_over_stretch();
            const auto every = _options.progress_every_records;
            if (++handled % (every ? every : UINT64_MAX) == 0) report_progress();
        }
    }

    void on_config(const cw::BinRecord& record, std::uint64_t index, std::uint64_t offset) {
        auto config = cw::decode_bin_config(record.payload);
        if (!config) return;
        if (!_ctx) {
            ensure_ctx(*config);
            return;
        }
        // A later configuration: what was fed under the old one is decoded first.
        _reading->turn_at_end = true;
        _reading->end_ts_ms = record.ts_ms;
        _reading->end_record = {index, offset};
        finish_stretches();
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

    void add_notification(const cw::BinRecord& record, std::uint64_t index, std::uint64_t offset) {
        Stretch& s = *_reading;
        const std::size_t n = s.notifications.size();
        if (s.payloads.size() == n) s.payloads.emplace_back();
        s.payloads[n].assign(record.payload.begin(), record.payload.end());
        s.notifications.push_back({s.rows.size(), index, offset, record.ts_ms});
    }

    // The stretch read so far goes to the decoding thread, once the one before it is
    // decoded and written; the next stretch is read meanwhile.
    void hand_over_stretch() {
        // The next decoding starts before the last one's rows are written: the
        // decoder does not wait for the file.
        std::exception_ptr failure;
        try {
            _decoding.wait();
        } catch (...) {
            failure = std::current_exception();
        }
        std::swap(_reading, _decoded);
        std::swap(_reading, _written);  // the decoded stretch to write, a free one to read
        _reading->clear();
        if (!failure && _ctx && (!_decoded->notifications.empty() || _decoded->turn_at_end)) {
            _decoding.start([this, stretch = _decoded] { decode(*stretch); });
        }
        write_stretch(*_written, failure);
    }

    // Every stretch decoded and written: the decoder is idle afterwards.
    void finish_stretches() {
        hand_over_stretch();
        hand_over_stretch();
    }

    // Writes the rows of a decoded stretch, then throws the failure of its decoding.
    // After a failure nothing more is written.
    void write_stretch(Stretch& s, std::exception_ptr failure) {
        try {
            write_rows(s);
        } catch (...) {
            failure = std::current_exception();
        }
        s.clear();
        if (!failure) return;
        _stopped = true;
        std::rethrow_exception(failure);
    }

    void write_rows(const Stretch& s) {
        std::size_t rows_done = 0, parsed_done = 0;
        auto write_rows_to = [&](std::size_t end) {
            _writer.write(s.rows.text().substr(rows_done, end - rows_done));
            rows_done = end;
        };
        for (const auto& turn : s.turns) {
            write_rows_to(turn.after == Stretch::kAtEnd ? s.rows.size() : s.notifications[turn.after].row_end);
            _writer.write(s.parsed.text().substr(parsed_done, turn.parsed_end - parsed_done));
            parsed_done = turn.parsed_end;
            _progress.rows_written += turn.parsed_rows;
        }
        write_rows_to(s.failed_at ? s.notifications[*s.failed_at].row_end : s.rows.size());
        _progress.rows_written += s.row_count;  // a failed stretch is not counted whole: nobody hears of it
    }

    // On the decoding thread: the stretch's notifications fed as one thread feeds them,
    // a full queue decoded first.
    void decode(Stretch& s) {
        s.turns.reserve(s.notifications.size() + 1);  // a turn is recorded while a failure unwinds
        for (std::size_t i = 0; i < s.notifications.size(); ++i) {
            const auto fill = [&](RawBytes& entry) { entry.assign(s.payloads[i].begin(), s.payloads[i].end()); };
            if (_raw_queue->try_put_reusing(fill)) continue;
            const auto& n = s.notifications[i];
            try {
                decoder_turn(s, i, n.ts_ms);
                if (!_raw_queue->try_put_reusing(fill)) throw std::runtime_error("the decoder stopped; its raw queue stays full");
            } catch (const std::bad_alloc&) {
                s.failed_at = i;
                throw;
            } catch (const std::exception& e) {
                s.failed_at = i;
                throw CaptureExportError(_bin_path, n.record_index, n.byte_offset, e.what());
            }
        }
        if (!s.turn_at_end) return;
        if (!s.end_record) return decoder_turn(s, Stretch::kAtEnd, s.end_ts_ms);
        try {
            decoder_turn(s, Stretch::kAtEnd, s.end_ts_ms);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            throw CaptureExportError(_bin_path, s.end_record->first, s.end_record->second, e.what());
        }
    }

    // The decoder's turn: every queued notification decoded and its batches made rows,
    // stamped with `ts_ms`.
    void decoder_turn(Stretch& s, std::size_t after, std::uint64_t ts_ms) {
        _parsed_ts = ts_ms;
        _parsed_out = &s.parsed;
        _parsed_count = 0;
        struct RecordTurn {
            Stretch& s;
            std::size_t after;
            std::int64_t& count;
            ~RecordTurn() { s.turns.push_back({after, s.parsed.size(), count}); }
        } record{s, after, _parsed_count};
        _ctx->consume_queued(_parsed_results, on_decode_error);
        if (_row_failure) std::rethrow_exception(std::exchange(_row_failure, nullptr));
    }

    static void on_decode_error(const std::string& message) { TraceLog::w(TAG, "parse error: " + message); }

    // A batch that cannot be made a row is passed over. Running out of memory ends the
    // conversion once the decoder's turn is over: the context would only log it.
    void write_parsed_rows(const std::vector<SignalBatchPtr>& batches) {
        for (const auto& batch : batches) {
            if (_row_failure) return;
            try {
                write_parsed_row(*batch);
            } catch (const std::bad_alloc&) {
                _row_failure = std::current_exception();
            } catch (const std::exception& e) {
                TraceLog::w(TAG, std::string("parsed row passed over: ") + e.what());
            }
        }
    }

    // The raw row, assembled in place: of its fields only the MAC can need quotes
    // (time text and hex never do).
    void write_raw_row(const cw::BinRecord& record) {
        const std::string_view time = _time_text.format(record.ts_ms);
        const std::string_view mac = _mac_field.of(_device_mac);
        CsvText& rows = _reading->rows;
        char* p = rows.reserve(time.size() + mac.size() + 2 * record.payload.size() + 16);
        p = put_text(p, time);
        *p++ = ',';
        p = put_text(p, mac);
        p = put_text(p, ",raw,");
        p = put_hex(p, record.payload);
        rows.commit(put_text(p, ",,,,,,\r\n"));
        ++_reading->row_count;
    }

    // On the decoding thread: _parsed_row's row, assembled in place.
    void write_parsed_row(const SignalBatch& batch) {
        const std::string_view time = _parsed_time_text.format(_parsed_ts);
        const std::string_view mac = _parsed_mac_field.of(batch._deviceMac);
        char* p = _parsed_out->reserve(time.size() + mac.size() + parsed_fields_bound(batch) + 16);
        p = put_text(p, time);
        *p++ = ',';
        p = put_text(p, mac);
        p = put_text(p, ",parsed,,");
        p = put_parsed_fields(p, batch, _parsed_floats);
        _parsed_out->commit(put_text(p, "\r\n"));
        ++_parsed_count;
    }

    void write_row(const CsvRow& row) {
        _reading->rows.write_row(row);
        ++_reading->row_count;
    }

    void report_progress() {
        if (_options.on_progress) _options.on_progress(_progress);
    }

    const std::string _bin_path;
    const std::string _csv_path;
    const ExportOptions& _options;
    CsvFileWriter _writer;
    CaptureExportProgress _progress;  // its rows are those handed to the writer
    std::string _device_mac;
    std::uint64_t _last_ts = 0;
    std::shared_ptr<RawQueue> _raw_queue;
    std::shared_ptr<DeviceSessionDataCtx> _ctx;
    // The stretch being read, the one being decoded and the one last written.
    std::shared_ptr<Stretch> _reading = std::make_shared<Stretch>();
    std::shared_ptr<Stretch> _decoded = std::make_shared<Stretch>();
    std::shared_ptr<Stretch> _written = std::make_shared<Stretch>();
    RecordTimeText _time_text;
    CsvFieldCache _mac_field;
    // The decoding thread's own: the parsed rows of the turn under way.
    ParsedQueue _parsed_results{0};  // used only by the serialised hand-over
    std::exception_ptr _row_failure;  // raised after the decoder's turn
    std::uint64_t _parsed_ts = 0;
    CsvText* _parsed_out = nullptr;
    std::int64_t _parsed_count = 0;
    RecordTimeText _parsed_time_text;
    CsvFieldCache _parsed_mac_field;
    ParsedRowFloats _parsed_floats;
    bool _stopped = false;  // a stretch's decoding or writing failed
    SerialWorker _decoding{"CsvDecode"};  // last: its thread ends before the rest goes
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
