/*
 * Turns capture records and decoded batches into the text of CSV fields. The put_ functions write
 * at a pointer and return the new end without checking for room, so the caller sizes the buffer
 * first, from the bounds and constants here. The row builders wrap them through field_text to get
 * separate strings, while the conversion calls them straight on the writer's buffer. Texts that
 * tend to repeat are kept in small caches, which drop their valid flag before rebuilding.
 */
#include "sensor/capture/capture_export/csv_rows.h"

#include "sensor/base/platform_os/calendar_time.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sensor/capture/capture_export/csv_writer.h"
#include "sensor/capture/capture_writer/bin_record.h"
#include "sensor/base/common_tools/py_float.h"
#include "kelvana/signal_batch.h"
#include "sensor/base/utf8_text/utf8_text.h"
#include "sensor/data_path/vorlix/protocol.h"

namespace sensor::capture_export {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Longest texts of the numbers: a 64-bit integer with its sign, and a double's
// integer part written in full (309 digits at most).
constexpr std::size_t kIntegerMax = 24;
constexpr std::size_t kTruncatedMax = 400;
// Eight labels, three floats, four integers, a truncated time.
constexpr std::size_t kFirstSampleMax = 64 + 3 * PY_FLOAT_MAX_CHARS + 4 * kIntegerMax + kTruncatedMax;

// The two hex digits of every byte value, so a byte costs one two-byte copy.
constexpr auto kHexPairs = [] {
    std::array<char, 512> pairs{};
    for (int b = 0; b < 256; ++b) {
        // Byte 0x3f, for example, fills slots 126 and 127 with '3' and 'f'.
        pairs[2 * b] = kHexDigits[b >> 4];
        pairs[2 * b + 1] = kHexDigits[b & 0xF];
    }
    return pairs;
}();

std::string code_text(std::string_view name, int value) {
    if (!name.empty()) return std::string(name);
    char buf[24];
    // Two digits are a minimum, not a limit: 7 gives "0x07" and 300 gives "0x12c". A negative
    // value prints as its unsigned pattern, which still fits the buffer.
    std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(value));
    return buf;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Whole seconds and microseconds of a millisecond timestamp, in integers: a double
// of the seconds would lose the last microsecond digits from the 22nd century on.
std::pair<std::time_t, long> split_seconds(std::uint64_t ts_ms) {
    // 1700000000123 splits into second 1700000000 and 123000 microseconds.
    return {static_cast<std::time_t>(ts_ms / 1000), static_cast<long>(ts_ms % 1000) * 1000};
}

std::size_t format_local_second(std::time_t second, char* out, std::size_t size) {
    std::tm tm{};
    if (!local_calendar_time(second, tm)) throw std::out_of_range("timestamp out of range for platform localtime()");
    const long long year = static_cast<long long>(tm.tm_year) + 1900;
    if (year < 1 || year > 9999) throw std::out_of_range("year " + std::to_string(year) + " is out of range");
    // The year check above keeps this at 19 characters, so the prefix, a 7-character fraction and
    // the terminating NUL fit the 40 bytes of RecordTimeText.
    const int n = std::snprintf(out, size, "%04lld-%02d-%02dT%02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
    return static_cast<std::size_t>(n);
}

template <typename Int>
char* put_integer(char* out, Int value) {
    return std::to_chars(out, out + kIntegerMax, value).ptr;
}

// A time in whole milliseconds, truncated toward zero; beyond 64 bits the exact
// integer of the double is still written, only infinity has none.
char* put_truncated_integer(char* out, double value) {
    const double whole = std::trunc(value);
    if (std::isinf(whole)) throw std::overflow_error("cannot convert float infinity to integer");
    // The upper bound is strict because 2^63 is exact as a double but one past the largest
    // int64_t; casting a value outside this range would be undefined.
    if (whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)
        return put_integer(out, static_cast<std::int64_t>(whole));
    // The largest double needs 309 digits, a sign and a NUL, 311 bytes of the 400. The NUL lands
    // at the returned end, where the next piece of the field overwrites it.
    return out + std::snprintf(out, kTruncatedMax, "%.0f", whole);
}

char* put_py_float(char* out, double value) { return out + format_py_float(value, out); }

char* put_micros(char* out, long micro) {
    if (micro == 0) return out;
    *out = '.';
    // Digits are filled from the last to the first, always six, so leading zeros survive: 5000
    // microseconds become ".005000".
    for (int i = 6; i >= 1; --i, micro /= 10) out[i] = static_cast<char>('0' + micro % 10);
    return out + 7;
}

// A text of at most `bound` characters, written by `put`.
template <typename Put>
std::string field_text(std::size_t bound, Put&& put) {
    // The string is made as long as the bound, written in place and cut to the end `put` returns,
    // so `bound` must be a true upper limit.
    std::string text(bound, '\0');
    text.resize(static_cast<std::size_t>(put(text.data()) - text.data()));
    return text;
}

// Either the name or the number is written, so their sum covers both cases, including a kind whose
// name is empty.
std::size_t kind_name_bound(SignalKind kind) { return signal_kind_name(kind).size() + kIntegerMax; }

char* put_kind_name(char* out, SignalKind kind) {
    const std::string_view name = signal_kind_name(kind);
    return name.empty() ? put_integer(out, to_int(kind)) : put_text(out, name);
}

std::size_t samples_info_bound(const SignalBatch& batch) {
    // Two brackets, then a count and a two-character separator per channel: three channels reserve
    // 2 + 3 * 26 = 80.
    return 2 + batch._channelSamples.size() * (kIntegerMax + 2);
}

// "[10, 10, 10]": the sample count of each channel.
char* put_samples_info(char* out, const SignalBatch& batch) {
    *out++ = '[';
    bool first = true;
    for (const auto& channel : batch._channelSamples) {
        if (!first) out = put_text(out, ", ");
        first = false;
        out = put_integer(out, channel.size());
    }
    *out++ = ']';
    return out;
}

// The first sample of the first channel holding any, as its eight pieces; nothing
// when every channel is empty.
char* put_first_sample(char* out, const SignalBatch& batch, ParsedRowTexts& texts) {
    const Sample* first = nullptr;
    for (const auto& channel : batch._channelSamples) {
        if (!channel.empty()) {
            first = &channel.front();
            break;
        }
    }
    if (!first) return out;
    const double rate = batch._sampleRate;
    out = put_py_float(put_text(out, "data="), first->_data);
    out = put_integer(put_text(out, "|raw="), first->_rawData);
    out = texts.impedance.put(put_text(out, "|imp="), first->_impedance);
    out = texts.saturation.put(put_text(out, "|sat="), first->_saturation);
    out = put_integer(put_text(out, "|idx="), first->_sampleIndex);
    out = put_text(out, "|ts=");
    // The time counts from sample index 0, not from the record's timestamp: index 5 at 300 Hz is
    // 16.67 ms and is written as 16. A rate that is zero, negative or NaN fails this test and
    // gives 0 instead of a division.
    if (rate > 0)
        out = put_truncated_integer(out, static_cast<double>(first->_sampleIndex) * 1000.0 / rate);
    else
        *out++ = '0';
    out = put_integer(put_text(out, "|ch="), first->_channelIndex);
    return put_text(out, first->_isLost ? "|lost=True" : "|lost=False");
}

}  // namespace

std::string _ts_str(std::uint64_t ts_ms) {
    // The view points into the temporary's own buffer, so it is copied into a string before the
    // temporary ends with this statement.
    return std::string(RecordTimeText().format(ts_ms));
}

// The returned view points into this object's buffer and holds only until the next call, which may
// rewrite it.
std::string_view RecordTimeText::format(std::uint64_t ts_ms) {
    const auto [second, micro] = split_seconds(ts_ms);
    if (!_valid || second != _second) {
        // If the calendar conversion throws, the cache stays invalid and the next call converts
        // again, even for the second that was kept before.
        _valid = false;
        _prefix_len = format_local_second(second, _text, sizeof _text);
        _second = second;
        _valid = true;
    }
    // The fraction is rewritten on every call, right after the kept prefix. For a whole second
    // nothing is written, and the view's length leaves out any older fraction still in the buffer.
    const char* end = put_micros(_text + _prefix_len, micro);
    return {_text, static_cast<std::size_t>(end - _text)};
}

std::string _command_name(int value) {
    std::string_view name;
    // The range is checked before narrowing; otherwise 0x1ff would be cut to 0xff and take that
    // code's name instead of showing as "0x1ff".
    if (value >= 0 && value <= 0xFF) name = vorlix::command_name(static_cast<std::uint8_t>(value));
    return code_text(name, value);
}

std::string _response_code_name(int value) {
    std::string_view name;
    if (value >= 0 && value <= 0xFF) name = vorlix::response_code_name(static_cast<std::uint8_t>(value));
    return code_text(name, value);
}

char* put_hex(char* out, std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) {
        std::memcpy(out, &kHexPairs[2 * b], 2);
        out += 2;
    }
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    return field_text(2 * bytes.size(), [&](char* out) { return put_hex(out, bytes); });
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
        // A response holds its code first and the command second, while the text puts the command
        // first. With fewer than two bytes this column stays empty, though the hex column still
        // shows what arrived.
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

char* FloatText::put(char* out, double value) {
    // Comparing bits rather than values keeps 0.0 and -0.0 apart, which compare equal, and lets a
    // repeated NaN reuse its text, though it never equals itself.
    const auto bits = std::bit_cast<std::uint64_t>(value);
    if (!_valid || bits != _bits) {
        _valid = false;
        _length = format_py_float(value, _text);
        _bits = bits;
        _valid = true;
    }
    return put_text(out, std::string_view(_text, _length));
}

char* SampleCountsText::put(char* out, const SignalBatch& batch) {
    const auto& channels = batch._channelSamples;
    bool same = _valid && channels.size() == _counts.size();
    // The channel numbers are compared first, so `same` stops this loop before it could index past
    // the end of `_counts`. A change from [10, 10] to [10, 9] is found at the second channel and
    // rebuilds the text.
    for (std::size_t c = 0; same && c < channels.size(); ++c) same = channels[c].size() == _counts[c];
    if (!same) {
        _valid = false;
        _counts.clear();
        for (const auto& channel : channels) _counts.push_back(channel.size());
        _text = field_text(samples_info_bound(batch), [&](char* p) { return put_samples_info(p, batch); });
        _valid = true;
    }
    return put_text(out, _text);
}

std::size_t parsed_fields_bound(const SignalBatch& signal_batch) {
    // The fields, two quotes and five commas.
    return kind_name_bound(signal_batch._signalKind) + PY_FLOAT_MAX_CHARS + 2 * kIntegerMax +
           samples_info_bound(signal_batch) + kFirstSampleMax + 2 + 5;
}

// Of these fields only the per-channel counts can need quotes, and they do exactly
// when they hold a separator (two channels or more): kind names, numbers and the
// first sample's labels hold no comma, quote, CR or LF.
char* put_parsed_fields(char* out, const SignalBatch& signal_batch, ParsedRowTexts& texts) {
    // The order of these writes is the column order of CSV_HEADER from signal_kind on; a column
    // added or moved there must change here, in _parsed_row and in parsed_fields_bound too.
    out = put_kind_name(out, signal_batch._signalKind);
    *out++ = ',';
    out = texts.sample_rate.put(out, signal_batch._sampleRate);
    *out++ = ',';
    out = put_integer(out, signal_batch._channelCount);
    *out++ = ',';
    out = put_integer(out, signal_batch._lostPackageCount);
    *out++ = ',';
    const bool quoted = signal_batch._channelSamples.size() >= 2;
    if (quoted) *out++ = '"';
    out = texts.counts.put(out, signal_batch);
    if (quoted) *out++ = '"';
    *out++ = ',';
    return put_first_sample(out, signal_batch, texts);
}

// Fields are built without CSV quotes, which CsvFileWriter::write_row adds where needed. They come
// from the same put_ helpers as put_parsed_fields, so both routes give the same text.
CsvRow _parsed_row(std::uint64_t ts_ms, const SignalBatch& signal_batch) {
    const SignalBatch& b = signal_batch;
    return {_ts_str(ts_ms),
            b._deviceMac,
            "parsed",
            "",
            field_text(kind_name_bound(b._signalKind), [&](char* out) { return put_kind_name(out, b._signalKind); }),
            field_text(PY_FLOAT_MAX_CHARS, [&](char* out) { return put_py_float(out, b._sampleRate); }),
            field_text(kIntegerMax, [&](char* out) { return put_integer(out, b._channelCount); }),
            field_text(kIntegerMax, [&](char* out) { return put_integer(out, b._lostPackageCount); }),
            field_text(samples_info_bound(b), [&](char* out) { return put_samples_info(out, b); }),
            field_text(kFirstSampleMax, [&](char* out) {
                // A fresh set of caches serves this one row, so nothing carries over between
                // calls.
                ParsedRowTexts texts;
                return put_first_sample(out, b, texts);
            })};
}

}  // namespace sensor::capture_export
