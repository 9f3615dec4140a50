#include "sensor/capture_export/csv_rows.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "sensor/capture_writer/bin_record.h"
#include "sensor/common_tools/pyfmt.h"
#include "kelvana/signal_batch.h"
#include "sensor/utf8_text/utf8_text.h"
#include "sensor/vorlix/protocol.h"

namespace sensor::capture_export {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string code_text(std::string_view name, int value) {
    if (!name.empty()) return std::string(name);
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(value));
    return buf;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Whole seconds and microseconds of a millisecond timestamp, in integers: a double
// of the seconds would lose the last microsecond digits from the 22nd century on.
std::pair<std::time_t, long> split_seconds(std::uint64_t ts_ms) {
    return {static_cast<std::time_t>(ts_ms / 1000), static_cast<long>(ts_ms % 1000) * 1000};
}

std::size_t format_local_second(std::time_t second, char* out, std::size_t size) {
    std::tm tm{};
    if (!localtime_r(&second, &tm)) throw std::out_of_range("timestamp out of range for platform localtime()");
    const long long year = static_cast<long long>(tm.tm_year) + 1900;
    if (year < 1 || year > 9999) throw std::out_of_range("year " + std::to_string(year) + " is out of range");
    const int n = std::snprintf(out, size, "%04lld-%02d-%02dT%02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
    return static_cast<std::size_t>(n);
}

// A time in whole milliseconds, truncated toward zero; beyond 64 bits the exact
// integer of the double is still written, only infinity has none.
std::string truncated_integer_text(double value) {
    const double whole = std::trunc(value);
    if (std::isinf(whole)) throw std::overflow_error("cannot convert float infinity to integer");
    if (whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)
        return std::to_string(static_cast<std::int64_t>(whole));
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", whole);
    return buf;
}

void append_micros(std::string& out, long micro) {
    if (micro == 0) return;
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%06ld", micro);
    out += buf;
}

}  // namespace

std::string _ts_str(std::uint64_t ts_ms) {
    const auto [second, micro] = split_seconds(ts_ms);
    char prefix[32];
    std::string out(prefix, format_local_second(second, prefix, sizeof prefix));
    append_micros(out, micro);
    return out;
}

std::string_view RecordTimeText::format(std::uint64_t ts_ms) {
    const auto [second, micro] = split_seconds(ts_ms);
    if (!_valid || second != _second) {
        _valid = false;
        _prefix_len = format_local_second(second, _prefix, sizeof _prefix);
        _second = second;
        _valid = true;
    }
    _text.assign(_prefix, _prefix_len);
    append_micros(_text, micro);
    return _text;
}

std::string _command_name(int value) {
    std::string_view name;
    if (value >= 0 && value <= 0xFF) name = vorlix::command_name(static_cast<std::uint8_t>(value));
    return code_text(name, value);
}

std::string _response_code_name(int value) {
    std::string_view name;
    if (value >= 0 && value <= 0xFF) name = vorlix::response_code_name(static_cast<std::uint8_t>(value));
    return code_text(name, value);
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t at = out.size();
    out.resize(at + 2 * bytes.size());
    char* p = out.data() + at;
    for (const std::uint8_t b : bytes) {
        *p++ = kHexDigits[b >> 4];
        *p++ = kHexDigits[b & 0xF];
    }
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_hex(out, bytes);
    return out;
}

CsvRow _cmd_row(int record_type, std::uint64_t ts_ms, std::string_view mac, std::span<const std::uint8_t> payload) {
    CsvRow row;
    row[0] = _ts_str(ts_ms);
    row[1] = mac;
    if (record_type == capture_writer::BIN_RECORD_CMD_SEND) {
        row[2] = "cmd_send";
        if (!payload.empty()) row[4] = _command_name(payload[0]);
    } else {
        row[2] = "cmd_recv";
        if (payload.size() >= 2) row[4] = _command_name(payload[1]) + ":" + _response_code_name(payload[0]);
    }
    row[3] = to_hex(payload);
    return row;
}

CsvRow event_row(std::uint64_t ts_ms, std::string_view mac, std::span<const std::uint8_t> payload) {
    CsvRow row;
    row[0] = _ts_str(ts_ms);
    row[1] = mac;
    row[2] = "event";
    row[3] = to_hex(payload);
    row[4] = utf8_replacing_invalid(as_text(payload));
    return row;
}

void fill_parsed_fields(const SignalBatch& signal_batch, ParsedFields& out) {
    const auto& channels = signal_batch._channelSamples;
    std::string& counts = out.samples_info;
    counts.assign("[");
    const Sample* first = nullptr;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        if (c) counts += ", ";
        counts += std::to_string(channels[c].size());
        if (!first && !channels[c].empty()) first = &channels[c].front();
    }
    counts += ']';

    std::string& text = out.first_sample;
    text.clear();
    if (first) {
        const double rate = signal_batch._sampleRate;
        text.append("data=").append(py_float_repr(first->_data));
        text.append("|raw=").append(std::to_string(first->_rawData));
        text.append("|imp=").append(py_float_repr(first->_impedance));
        text.append("|sat=").append(py_float_repr(first->_saturation));
        text.append("|idx=").append(std::to_string(first->_sampleIndex));
        text.append("|ts=").append(
            rate > 0 ? truncated_integer_text(static_cast<double>(first->_sampleIndex) * 1000.0 / rate) : "0");
        text.append("|ch=").append(std::to_string(first->_channelIndex));
        text.append("|lost=").append(py_repr(first->_isLost));
    }

    const std::string_view kind_name = signal_kind_name(signal_batch._signalKind);
    if (kind_name.empty())
        out.kind_name = std::to_string(to_int(signal_batch._signalKind));
    else
        out.kind_name.assign(kind_name);
    out.sample_rate = py_float_repr(signal_batch._sampleRate);
    out.channel_count = std::to_string(signal_batch._channelCount);
    out.lost_count = std::to_string(signal_batch._lostPackageCount);
}

CsvRow _parsed_row(std::uint64_t ts_ms, const SignalBatch& signal_batch) {
    ParsedFields f;
    fill_parsed_fields(signal_batch, f);
    return {_ts_str(ts_ms), signal_batch._deviceMac, "parsed", "", std::move(f.kind_name), std::move(f.sample_rate),
            std::move(f.channel_count), std::move(f.lost_count), std::move(f.samples_info), std::move(f.first_sample)};
}

}  // namespace sensor::capture_export
