#include "sensor/capture/capture_formats/sample_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "sensor/base/common_tools/py_float.h"
#include "sensor/capture/capture_export/csv_writer.h"

namespace sensor::capture_formats {

namespace {

constexpr std::size_t kNumberMax = 32;

// std::llround's result for |x| < 9.0e18, without its call: the fraction a double keeps
// below 2^52 is exact, and above it a double is whole.
std::int64_t round_half_away(double x) {
    auto whole = static_cast<std::int64_t>(x);
    const double fraction = x - static_cast<double>(whole);
    if (fraction >= 0.5) ++whole;
    else if (fraction <= -0.5) --whole;
    return whole;
}

// `value` with `decimals` decimals (0 to 9), through integers: a row per sample makes this
// the conversion's hot path, and integer digits cost a fraction of a float's. The text is
// built right to left in a scratch buffer (the decimals, the point, then the whole part two
// digits at a time) and leaves it in one copy of fixed length: `out` must have
// kNumberMax + kCopySlack bytes of room.
constexpr std::size_t kCopySlack = 32;

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes `u` with `decimals` decimals backwards, ending before `d`, two digits a step (in
// 32 bits when it fits: cheaper to divide); returns the text's start.
template <typename Unsigned>
char* put_backwards(char* d, Unsigned u, int decimals) {
    int left = decimals;
    if (left & 1) {
        *--d = static_cast<char>('0' + u % 10);
        u /= 10;
        --left;
    }
    for (; left > 0; left -= 2, u /= 100) {
        d -= 2;
        std::memcpy(d, kPairs + 2 * (u % 100), 2);
    }
    if (decimals) *--d = '.';
    for (; u >= 100; u /= 100) {
        d -= 2;
        std::memcpy(d, kPairs + 2 * (u % 100), 2);
    }
    if (u >= 10) {
        d -= 2;
        std::memcpy(d, kPairs + 2 * u, 2);
    } else {
        *--d = static_cast<char>('0' + u);
    }
    return d;
}

char* put_decimals(char* out, double value, int decimals) {
    static constexpr double kPowers[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    const double scaled = value * kPowers[decimals];
    if (!(std::abs(scaled) < 9.0e18)) return std::to_chars(out, out + kNumberMax, value).ptr;  // nan, inf, huge
    std::int64_t units = round_half_away(scaled);
    if (units < 0) {
        *out++ = '-';
        units = -units;
    }
    char text[2 * kCopySlack];  // the text ends at the middle; the copy reads on past it
    char* const end = text + kCopySlack;
    const auto u = static_cast<std::uint64_t>(units);
    char* const d = u <= 0xFFFFFFFFu ? put_backwards(end, static_cast<std::uint32_t>(u), decimals)
                                     : put_backwards(end, u, decimals);
    std::memcpy(out, d, kCopySlack);
    return out + (end - d);
}

// Decimals that show one step of `resolution` with two more digits; -1 when it has none.
int decimals_for(double resolution) {
    if (!(resolution > 0)) return -1;
    return std::clamp(static_cast<int>(std::ceil(-std::log10(resolution))) + 2, 0, 9);
}

}  // namespace

std::string sample_table_header(const KindLayout& layout) {
    std::string header = "time_s,abs_time_s,sample_index,lost";
    for (const auto& c : layout.channels) {
        std::string name = c.label;
        if (!c.unit.empty()) name += " [" + c.unit + "]";
        header += ",";
        capture_export::append_csv_field(header, name);
    }
    return header;
}

SampleTable::SampleTable(const std::string& path, KindLayout layout, double time_origin_s)
    : _layout(std::move(layout)), _origin_s(time_origin_s), _writer(std::make_unique<capture_export::CsvFileWriter>(path)) {
    for (const auto& c : _layout.channels) _decimals.push_back(decimals_for(c.resolution));
    const std::string header = sample_table_header(_layout) + "\r\n";
    char* p = _writer->reserve(header.size());
    _writer->commit(capture_export::put_text(p, header));
}

SampleTable::~SampleTable() = default;

void SampleTable::add_batch(const SignalBatch& batch) {
    if (batch._signalKind != _layout.kind) return;
    const auto& lists = batch._channelSamples;
    std::size_t rows = 0;
    for (const auto& list : lists) rows = std::max(rows, list.size());
    const std::size_t channels = _layout.channels.size();
    const std::size_t bound = 3 * kNumberMax + 8 + channels * (PY_FLOAT_MAX_CHARS + 1) + kCopySlack;
    for (std::size_t row = 0; row < rows; ++row) {
        const Sample* first = nullptr;
        for (const auto& list : lists)
            if (row < list.size()) {
                first = &list[row];
                break;
            }
        char* p = _writer->reserve(bound);
        p = put_decimals(p, first->_absTimeStampInSec - _origin_s, 6);
        *p++ = ',';
        p = put_decimals(p, first->_absTimeStampInSec, 6);
        *p++ = ',';
        p = std::to_chars(p, p + kNumberMax, first->_sampleIndex).ptr;
        *p++ = ',';
        *p++ = first->_isLost ? '1' : '0';
        for (std::size_t c = 0; c < channels; ++c) {
            *p++ = ',';
            // A channel the package leaves out has no value: "nan", which pandas and numpy
            // both read as NaN.
            // The kit's samples are single-precision values: their shortest text reads back
            // as the same value, and is what a person expects to see ("8.4").
            if (c < lists.size() && row < lists[c].size()) {
                const double v = lists[c][row]._data;
                p = _decimals[c] >= 0 ? put_decimals(p, v, _decimals[c])
                                      : std::to_chars(p, p + PY_FLOAT_MAX_CHARS, static_cast<float>(v)).ptr;
            }
            else
                p = capture_export::put_text(p, "nan");
        }
        *p++ = '\r';
        *p++ = '\n';
        _writer->commit(p);
        ++_rows;
    }
}

void SampleTable::close() { _writer->close(); }

}  // namespace sensor::capture_formats
