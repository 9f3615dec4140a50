#include "sensor/capture/capture_export/capture_to_csv.h"

#include "sensor/base/platform_os/utf8_path.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "kelvana/signal_batch.h"
#include "kelvana/trace_log.h"
#include "sensor/capture/capture_decoding/capture_pass.h"
#include "sensor/capture/capture_decoding/offline_decoder.h"
#include "sensor/capture/capture_export/csv_rows.h"
#include "sensor/capture/capture_export/csv_writer.h"

namespace sensor::capture_export {

namespace fs = std::filesystem;
namespace cw = capture_writer;

namespace {

// Fails before anything is opened when the output would overwrite the capture
// while it is still to be read (the same file under another spelling or link too).
void refuse_output_over_capture(const std::string& bin_path, const std::string& csv_path) {
    std::error_code ec;
    if (fs::exists(path_from_utf8(csv_path), ec) && fs::equivalent(path_from_utf8(bin_path), path_from_utf8(csv_path), ec))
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

// One call's state, all on the calling thread: a row per record as the decoding pass reads
// it, and one per batch it decodes, stamped with the time of the record read last.
class Conversion {
public:
    Conversion(std::string bin_path, std::string csv_path, const ExportOptions& options)
        : _bin_path(std::move(bin_path)), _csv_path(std::move(csv_path)), _options(options), _writer(_csv_path) {
        _writer.write_row(CSV_HEADER);
    }

    CaptureExportResult run() {
        capture_decoding::CapturePassCallbacks callbacks;
        callbacks.on_record = [this](const cw::BinRecord& record) { write_record_row(record); };
        callbacks.on_config = [this](const nlohmann::ordered_json& config, DeviceSessionDataCtx&) {
            _device_mac = capture_decoding::config_device_mac(config);
        };
        callbacks.on_batches = [this](const std::vector<SignalBatchPtr>& batches) { write_parsed_rows(batches); };
        callbacks.on_progress = [this] { report_progress(); };
        capture_decoding::CapturePassOptions pass;
        pass.clock = _options.clock;
        pass.serialise_batches = _options.serialise_batches;
        pass.on_context_created = _options.on_context_created;
        // Parsed rows land among the raw rows where a live parse routine's turns put them.
        pass.decode_before_events = false;
        pass.progress_every = _options.progress_every_records;
        capture_decoding::decode_capture(_bin_path, callbacks, pass, _progress);
        _writer.close();
        report_progress();
        TraceLog::i(TAG, "capture_export: " + _bin_path + " -> " + _csv_path + " (" +
                             std::to_string(_progress.rows_written) + " rows)");
        return {_csv_path, _progress.rows_written};
    }

private:
    // Header, configuration, precise-timestamp and unknown records give no row.
    void write_record_row(const cw::BinRecord& record) {
        _last_ts = record.ts_ms;
        switch (record.record_type) {
            case cw::BIN_RECORD_CMD_SEND:
            case cw::BIN_RECORD_CMD_RECV:
                write_row(_cmd_row(record.record_type, record.ts_ms, _device_mac, record.payload));
                break;
            case cw::BIN_RECORD_EVENT: write_row(event_row(record.ts_ms, _device_mac, record.payload)); break;
            case cw::BIN_RECORD_DATA: write_raw_row(record); break;
            default: break;
        }
    }

    // A batch that cannot be made a row is passed over; a file that refuses the rows
    // ends the conversion (the decoding pass raises it once the decoder's turn is over).
    void write_parsed_rows(const std::vector<SignalBatchPtr>& batches) {
        for (const auto& batch : batches) {
            try {
                write_parsed_row(*batch);
            } catch (const std::system_error&) {
                throw;
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception& e) {
                TraceLog::w(TAG, std::string("parsed row passed over: ") + e.what());
            }
        }
    }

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
    std::string _device_mac;  // the first configuration's
    std::uint64_t _last_ts = 0;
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
    if (bin_path.empty() || !fs::is_regular_file(path_from_utf8(bin_path), ec)) throw FileNotFoundError("bin file not found: " + bin_path);
    const std::string out = csv_path && !csv_path->empty() ? *csv_path : default_csv_path(bin_path);
    refuse_output_over_capture(bin_path, out);
    Conversion conversion(bin_path, out, options);
    return conversion.run();
}

}  // namespace sensor::capture_export
