/*
 * Turns capture records and decoded batches into the text columns of CSV rows. The first three
 * columns hold the time, the device and the kind of row. Command and event rows then carry the
 * payload as hex and a readable form of it, while parsed rows leave the hex column empty and fill
 * the six after it. Nothing is quoted for CSV at this stage. Timestamps go through one formatter
 * for whole seconds plus a separate fraction, which lets RecordTimeText keep the seconds part
 * between records.
 */
#include "sensor/capture_export/csv_rows.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sensor/capture_writer/bin_record.h"
#include "sensor/common_tools/py_float.h"
#include "kelvana/signal_batch.h"
#include "sensor/utf8_text/utf8_text.h"
#include "sensor/vorlix/protocol.h"

namespace sensor::capture_export {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The two hex digits of every byte value, so a byte costs one two-byte copy.
constexpr auto kHexPairs = [] {
    std::array<char, 512> pairs{};
    // The index is an int because a byte-sized one could never reach 256 and end the loop. Byte
    // 0xA7 (167) has its digits "a7" at 334 and 335.
    for (int b = 0; b < 256; ++b) {
        pairs[2 * b] = kHexDigits[b >> 4];
        pairs[2 * b + 1] = kHexDigits[b & 0xF];
    }
    return pairs;
}();

// Falls back to at least two hex digits when there is no name: 7 gives "0x07", 300 gives "0x12c".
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

// Returns the length without the terminator. The time zone is the process's own, so the same
// capture gives other texts under another zone. The year check keeps the text at 19 characters.
std::size_t format_local_second(std::time_t second, char* out, std::size_t size) {
    std::tm tm{};
    if (!localtime_r(&second, &tm)) throw std::out_of_range("timestamp out of range for platform localtime()");
    const long long year = static_cast<long long>(tm.tm_year) + 1900;
    if (year < 1 || year > 9999) throw std::out_of_range("year " + std::to_string(year) + " is out of range");
    const int n = std::snprintf(out, size, "%04lld-%02d-%02dT%02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
    return static_cast<std::size_t>(n);
}

template <typename Int>
void append_integer(std::string& out, Int value) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf));
}

// A time in whole milliseconds, truncated toward zero; beyond 64 bits the exact
// integer of the double is still written, only infinity has none.
void append_truncated_integer(std::string& out, double value) {
    const double whole = std::trunc(value);
    if (std::isinf(whole)) throw std::overflow_error("cannot convert float infinity to integer");
    // The upper bound is exclusive because 2^63 exists as a double but not as a signed 64-bit
    // integer; -2^63 exists as both.
    if (whole >= -9223372036854775808.0 && whole < 9223372036854775808.0) {
        append_integer(out, static_cast<std::int64_t>(whole));
        return;
    }
    // The largest double has 309 digits, so sign and terminator still fit.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", whole);
    out += buf;
}

// Writes no fraction for a whole second, otherwise a point and six digits filled from the right.
// 1234 ms leaves 234000 microseconds and gives ".234000"; 1000 ms gives nothing. The buffer has no
// terminator, hence the append by length.
void append_micros(std::string& out, long micro) {
    if (micro == 0) return;
    char buf[7] = {'.'};
    for (int i = 6; i >= 1; --i, micro /= 10) buf[i] = static_cast<char>('0' + micro % 10);
    out.append(buf, sizeof buf);
}

}  // namespace

std::string _ts_str(std::uint64_t ts_ms) {
    const auto [second, micro] = split_seconds(ts_ms);
    char prefix[32];
    std::string out(prefix, format_local_second(second, prefix, sizeof prefix));
    append_micros(out, micro);
    return out;
}

// Calls the local time conversion only when the second changes: 5000 and 5250 share second 5, so
// the second call only adds ".250000". The returned view points into _text and holds until the
// next call.
std::string_view RecordTimeText::format(std::uint64_t ts_ms) {
    const auto [second, micro] = split_seconds(ts_ms);
    if (!_valid || second != _second) {
        // Cleared first so that a throw from the formatter leaves no prefix marked as usable, and
        // the next call formats afresh.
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
    // The range check comes before the cast, which would otherwise wrap 0x101 to 1 and return
    // another command's name.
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
    // Grows the string once to its final length, then overwrites the new part in place; what was
    // there before stays.
    out.resize(at + 2 * bytes.size());
    char* p = out.data() + at;
    for (const std::uint8_t b : bytes) {
        std::memcpy(p, &kHexPairs[2 * b], 2);
        p += 2;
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
    // A sent command has its code in byte 0; a received one has the response code in byte 0 and
    // the command in byte 1, and the text puts the command first. Reply bytes 01 20, with neither
    // code named, read "0x20:0x01". A payload too short for its codes leaves column 4 empty but
    // still appears as hex.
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

// Overwrites every string in `out`, so one ParsedFields can serve many batches and keep its
// storage. The sample counts cover all channels, but only one sample is spelled out: the front of
// the first channel that has any. Sizes 0, 5 and 5 give "[0, 5, 5]" and the first sample of the
// second channel. With no samples at all, first_sample ends up empty.
void fill_parsed_fields(const SignalBatch& signal_batch, ParsedFields& out) {
    const auto& channels = signal_batch._channelSamples;
    std::string& counts = out.samples_info;
    counts.assign("[");
    const Sample* first = nullptr;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        if (c) counts += ", ";
        append_integer(counts, channels[c].size());
        if (!first && !channels[c].empty()) first = &channels[c].front();
    }
    counts += ']';

    std::string& text = out.first_sample;
    text.clear();
    if (first) {
        const double rate = signal_batch._sampleRate;
        text.append("data=");
        append_py_float(text, first->_data);
        text.append("|raw=");
        append_integer(text, first->_rawData);
        text.append("|imp=");
        append_py_float(text, first->_impedance);
        text.append("|sat=");
        append_py_float(text, first->_saturation);
        text.append("|idx=");
        append_integer(text, first->_sampleIndex);
        text.append("|ts=");
        // Milliseconds counted from sample index 0, not the record's timestamp: index 500 at 250
        // per second gives 2000, index 1 at 300 gives 3. A rate of zero or less writes 0 instead
        // of dividing by it.
        if (rate > 0)
            append_truncated_integer(text, static_cast<double>(first->_sampleIndex) * 1000.0 / rate);
        else
            text.push_back('0');
        text.append("|ch=");
        append_integer(text, first->_channelIndex);
        text.append(first->_isLost ? "|lost=True" : "|lost=False");
    }

    const std::string_view kind_name = signal_kind_name(signal_batch._signalKind);
    out.kind_name.clear();
    // A kind without a name is written as its number, so the column is never left blank.
    if (kind_name.empty())
        append_integer(out.kind_name, to_int(signal_batch._signalKind));
    else
        out.kind_name.assign(kind_name);
    out.sample_rate.clear();
    append_py_float(out.sample_rate, signal_batch._sampleRate);
    out.channel_count.clear();
    append_integer(out.channel_count, signal_batch._channelCount);
    out.lost_count.clear();
    append_integer(out.lost_count, signal_batch._lostPackageCount);
}

CsvRow _parsed_row(std::uint64_t ts_ms, const SignalBatch& signal_batch) {
    ParsedFields f;
    fill_parsed_fields(signal_batch, f);
    // The order here is the column order; the empty fourth entry holds the place that command and
    // event rows use for hex.
    return {_ts_str(ts_ms), signal_batch._deviceMac, "parsed", "", std::move(f.kind_name), std::move(f.sample_rate),
            std::move(f.channel_count), std::move(f.lost_count), std::move(f.samples_info), std::move(f.first_sample)};
}

}  // namespace sensor::capture_export
