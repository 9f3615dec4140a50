#pragma once
// The rows of a capture's CSV: ten columns, one row per raw notification, command
// sent, command response and link event record, and one per decoded batch. These
// builders keep no state; the conversion (capture_to_csv.h) decides which rows are
// written and when.
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/capture/capture_export/csv_writer.h"
#include "sensor/base/common_tools/py_float.h"

namespace sensor {
class SignalBatch;
}

namespace sensor::capture_export {

inline constexpr CsvRowView CSV_HEADER = {"timestamp",     "mac",        "type",        "raw_hex",
                                          "signal_kind",   "sample_rate", "channel_count", "lost_count",
                                          "samples_info", "first_sample"};
inline constexpr std::string_view TAG = "CaptureExport";

// Local time of a millisecond Unix timestamp, "YYYY-MM-DDTHH:MM:SS.ffffff" (fraction
// left out when it is zero). Throws std::out_of_range when the local date is past
// year 9999 or the system cannot convert it.
std::string _ts_str(std::uint64_t ts_ms);

// The same text, kept from one call to the next: records of one second share their
// date and time, so the calendar conversion runs once per second of the capture.
class RecordTimeText {
public:
    std::string_view format(std::uint64_t ts_ms);

private:
    bool _valid = false;
    std::time_t _second = 0;
    std::size_t _prefix_len = 0;
    char _text[40] = {};  // the second's text, then the fraction
};

// Member name of the device's Command / ResponseCode with that code, else "0x" and
// at least two lower-case hex digits ("0x7f").
std::string _command_name(int value);
std::string _response_code_name(int value);

// Two lower-case hex digits per byte, no separators, written at `out` (returns the
// end) or as a text.
char* put_hex(char* out, std::span<const std::uint8_t> bytes);
std::string to_hex(std::span<const std::uint8_t> bytes);

// Command-send row when record_type is the command-sent record type, command-response
// row for any other value.
CsvRow _cmd_row(int record_type, std::uint64_t ts_ms, std::string_view mac, std::span<const std::uint8_t> payload);
// Event row: the payload as hex and decoded as UTF-8 (ill-formed bytes become U+FFFD).
CsvRow event_row(std::uint64_t ts_ms, std::string_view mac, std::span<const std::uint8_t> payload);
// Parsed row of a delivered batch, stamped with `ts_ms`.
CsvRow _parsed_row(std::uint64_t ts_ms, const SignalBatch& signal_batch);

// The text of a float, kept for the next value that is the same bit for bit.
class FloatText {
public:
    // Writes the text at `out` (room for PY_FLOAT_MAX_CHARS) and returns the end.
    char* put(char* out, double value);

private:
    bool _valid = false;
    std::uint64_t _bits = 0;
    std::size_t _length = 0;
    char _text[PY_FLOAT_MAX_CHARS] = {};
};

// The per-channel sample counts of a batch as a parsed row shows them ("[10, 10]"),
// kept for the next batch with the same counts: a stream's batches mostly share them.
class SampleCountsText {
public:
    // Writes the text at `out` (room for its bound) and returns the end.
    char* put(char* out, const SignalBatch& batch);

private:
    bool _valid = false;
    std::vector<std::size_t> _counts;
    std::string _text;
};

// The texts of parsed rows that seldom change from one row to the next: a stream's
// sample rate, the impedance and saturation its samples carry, its per-channel counts.
struct ParsedRowTexts {
    FloatText sample_rate;
    FloatText impedance;
    FloatText saturation;
    SampleCountsText counts;
};

// The batch's columns 5 to 10 of a parsed row (kind name to first sample), written at
// `out` as CSV fields with the commas between them, for rows assembled in place (the
// conversion writes thousands of them per second). At most parsed_fields_bound(batch)
// characters; returns the end. `texts` carries texts from one row to the next.
std::size_t parsed_fields_bound(const SignalBatch& signal_batch);
char* put_parsed_fields(char* out, const SignalBatch& signal_batch, ParsedRowTexts& texts);

}  // namespace sensor::capture_export
