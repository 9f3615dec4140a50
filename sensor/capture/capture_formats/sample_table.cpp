#include "sensor/capture/capture_formats/sample_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "sensor/base/common_tools/py_float.h"
#include "sensor/capture/capture_export/csv_writer.h"
#include "sensor/capture/capture_formats/decimal_text.h"
#include "sensor/capture/capture_formats/digit_word_avx2.h"
#include "sensor/capture/capture_formats/digit_word_quad.h"

namespace sensor::capture_formats {

namespace {

constexpr std::size_t kNumberMax = kDecimalTextMax;
// Rows written between two reservations of room: what they may take stays within the
// writer's slack, however long the batch.
constexpr std::size_t kRowsPerReserve = 64;

// The most a row of `channels` values may take.
std::size_t row_room(std::size_t channels) { return 3 * kNumberMax + 8 + channels * (PY_FLOAT_MAX_CHARS + 1); }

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
    : _layout(std::move(layout)), _head_words(kRowsPerReserve), _origin_s(time_origin_s), _writer(std::make_unique<capture_export::CsvFileWriter>(path)) {
    for (const auto& c : _layout.channels) {
        _decimals.push_back(decimals_for(c.resolution));
        _columns.emplace_back(std::max(_decimals.back(), 0));
    }
    _values.resize(kRowsPerReserve * _layout.channels.size() + 7);
    _row_times.resize(kRowsPerReserve + 3);
    _row_indices.resize(_row_times.size());
    _row_lost.resize(_row_times.size());
    _texts.resize(_values.size());
    _shown.resize(_texts.size());
    _negative.resize(_texts.size());
    _uniform_decimals = !_decimals.empty() && _decimals.front() >= 0 && _decimals.front() <= 7 &&
                        std::all_of(_decimals.begin(), _decimals.end(), [&](int d) { return d == _decimals.front(); });
    static constexpr PlainRows kPlainRows[] = {
        &SampleTable::put_plain_rows<0>, &SampleTable::put_plain_rows<1>, &SampleTable::put_plain_rows<2>,
        &SampleTable::put_plain_rows<3>, &SampleTable::put_plain_rows<4>, &SampleTable::put_plain_rows<5>,
        &SampleTable::put_plain_rows<6>, &SampleTable::put_plain_rows<7>};
    _plain_rows = kPlainRows;
#if defined(KELVANA_DIGIT_WORD_AVX2)
    static constexpr PlainRows kPlainRowsAvx2[] = {
        &SampleTable::put_plain_rows_avx2<0>, &SampleTable::put_plain_rows_avx2<1>,
        &SampleTable::put_plain_rows_avx2<2>, &SampleTable::put_plain_rows_avx2<3>,
        &SampleTable::put_plain_rows_avx2<4>, &SampleTable::put_plain_rows_avx2<5>,
        &SampleTable::put_plain_rows_avx2<6>, &SampleTable::put_plain_rows_avx2<7>};
    if (decimal_detail::avx2_available()) _plain_rows = kPlainRowsAvx2;
#endif
    const std::string header = sample_table_header(_layout) + "\r\n";
    char* p = _writer->reserve(header.size());
    _writer->commit(capture_export::put_text(p, header));
}

// Rows still held go to the writer, which writes what it has when it is destroyed.
SampleTable::~SampleTable() {
    try {
        put_held_rows();
    } catch (...) {
    }
}

inline char* SampleTable::put_row_head(char* p, double abs_time_s, std::int64_t index, bool lost,
                                       MicrosecondWord time_word, MicrosecondWord abs_time_word,
                                       decimal_detail::DigitWord index_word) {
    p = _time.place(p, time_word, abs_time_s - _origin_s);
    *p++ = ',';
    p = _abs_time.place(p, abs_time_word, abs_time_s);
    *p++ = ',';
    p = place_integer(p, index_word, index);
    *p++ = ',';
    *p++ = lost ? '1' : '0';
    return p;
}

namespace {

// How a plain block's words are made and placed: four at a time with SSE2 (or scalar), placed
// by shifts; or, where the CPU has AVX2, eight at a time, placed by byte shuffles.
struct QuadWords {
    static constexpr std::size_t kWidth = 4;
    // values[0] to values[count - 1], count a multiple of kWidth.
    template <int Decimals>
    [[gnu::always_inline]] static void make(const double* values, std::size_t count, decimal_detail::DigitWordFields out) {
        for (std::size_t k = 0; k < count; k += kWidth)
            decimal_detail::make_digit_word_quad({values[k], values[k + 1], values[k + 2], values[k + 3]}, Decimals,
                                                 decimal_detail::kDecimalScales[Decimals],
                                                 {out.text + k, out.shown + k, out.negative + k});
    }
    [[gnu::always_inline]] static char* place(char* p, std::uint64_t text, int shown, int negative, int decimals) {
        *p++ = ',';
        return decimal_detail::place_digit_word(p, {text, shown, negative != 0}, decimals);
    }
    static void make_heads(RowHeadWords& heads, const double* abs_times_s, const std::int64_t* indices,
                           std::size_t count, double origin_s) {
        heads.make(abs_times_s, indices, count, origin_s);
    }
};

#if defined(KELVANA_DIGIT_WORD_AVX2)
struct OctetWords {
    static constexpr std::size_t kWidth = 8;
    template <int Decimals>
    [[gnu::target("avx2")]] static void make(const double* values, std::size_t count, decimal_detail::DigitWordFields out) {
        for (std::size_t k = 0; k < count; k += kWidth)
            decimal_detail::make_digit_word_octet(values + k, Decimals, decimal_detail::kDecimalScales[Decimals],
                                                  {out.text + k, out.shown + k, out.negative + k});
    }
    [[gnu::target("avx2")]] static char* place(char* p, std::uint64_t text, int shown, int negative, int decimals) {
        return decimal_detail::place_comma_and_digit_word(p, text, shown, negative, decimals);
    }
    static void make_heads(RowHeadWords& heads, const double* abs_times_s, const std::int64_t* indices,
                           std::size_t count, double origin_s) {
        heads.make_avx2(abs_times_s, indices, count, origin_s);
    }
};
#endif

}  // namespace

// The held rows, whose channels all have `Decimals` decimals. Every number's digits are made
// first, apart from where they go, Words::kWidth values at a time, then placed row by row: made
// and placed in one pass, each number waited for the length of the one before it.
template <int Decimals, typename Words>
[[gnu::always_inline]] inline char* SampleTable::plain_rows(char* p) {
    using namespace decimal_detail;
    const std::size_t channels = _layout.channels.size();
    const std::size_t count = _held;
    // Through locals: the stores of digits and text could alias the members.
    const double* const values = _values.data();
    std::uint64_t* const texts = _texts.data();
    std::int32_t* const shown = _shown.data();
    std::int32_t* const negative = _negative.data();
    const double* const times = _row_times.data();
    const std::int64_t* const indices = _row_indices.data();
    const char* const lost = _row_lost.data();
    Words::template make<Decimals>(values, (count * channels + Words::kWidth - 1) / Words::kWidth * Words::kWidth,
                                   DigitWordFields{texts, shown, negative});
    Words::make_heads(_head_words, times, indices, count, _origin_s);
    for (std::size_t r = 0, k = 0; r < count; ++r) {
        p = put_row_head(p, times[r], indices[r], lost[r] != 0, _head_words.time(r), _head_words.abs_time(r),
                         _head_words.index(r));
        if (lost[r]) [[unlikely]] {
            p = put_lost_values(p);
            k += channels;
        } else {
            for (const std::size_t row_end = k + channels; k < row_end; ++k) {
                if (shown[k]) [[likely]] {
                    p = Words::place(p, texts[k], shown[k], negative[k], Decimals);
                } else {
                    *p++ = ',';
                    p = put_decimals(p, values[k], Decimals);
                }
            }
        }
        *p++ = '\r';
        *p++ = '\n';
    }
    return p;
}

template <int Decimals>
char* SampleTable::put_plain_rows(char* p) {
    return plain_rows<Decimals, QuadWords>(p);
}

#if defined(KELVANA_DIGIT_WORD_AVX2)
template <int Decimals>
char* SampleTable::put_plain_rows_avx2(char* p) {
    return plain_rows<Decimals, OctetWords>(p);
}
#endif

// Rows of a plain batch (every channel with every row, all with the same decimals) held, the
// block placed whenever it fills.
void SampleTable::hold_plain_rows(const SignalBatch& batch, std::size_t rows) {
    const std::size_t channels = _layout.channels.size();
    const auto& lists = batch._channelSamples;
    for (std::size_t row = 0; row < rows;) {
        const std::size_t count = std::min(rows - row, kRowsPerReserve - _held);
        double* const values = _values.data() + _held * channels;
        for (std::size_t c = 0; c < channels; ++c) {
            const Sample* samples = lists[c].data() + row;
            for (std::size_t i = 0; i < count; ++i) values[i * channels + c] = samples[i]._data;
        }
        const Sample* first = lists[0].data() + row;
        for (std::size_t i = 0; i < count; ++i) {
            _row_times[_held + i] = first[i]._absTimeStampInSec;
            _row_indices[_held + i] = first[i]._sampleIndex;
            _row_lost[_held + i] = first[i]._isLost;
        }
        _held += count;
        row += count;
        if (_held == kRowsPerReserve) put_held_rows();
    }
}

void SampleTable::put_held_rows() {
    if (_held == 0) return;
    const std::size_t channels = _layout.channels.size();
    // The lanes to spare after the last row and value made as copies of them: words of
    // ordinary numbers, for no row.
    std::fill(_values.begin() + static_cast<std::ptrdiff_t>(_held * channels), _values.end(), _values[_held * channels - 1]);
    for (std::size_t i = _held; i < _row_times.size(); ++i) {
        _row_times[i] = _row_times[_held - 1];
        _row_indices[i] = _row_indices[_held - 1];
    }
    char* p = _writer->reserve(_held * row_room(channels));
    _writer->commit((this->*_plain_rows[_decimals.front()])(p));
    _held = 0;
}

void SampleTable::add_batch(const SignalBatch& batch) {
    if (batch._signalKind != _layout.kind) return;
    const auto& lists = batch._channelSamples;
    std::size_t rows = 0;
    for (const auto& list : lists) rows = std::max(rows, list.size());
    _rows += rows;
    const std::size_t channels = _layout.channels.size();
    bool plain = _uniform_decimals && lists.size() >= channels;
    for (std::size_t c = 0; plain && c < channels; ++c) plain = lists[c].size() == rows;
    if (plain) {
        hold_plain_rows(batch, rows);
        return;
    }
    put_held_rows();  // before these, in order
    for (std::size_t row = 0; row < rows;) {
        const std::size_t end = std::min(rows, row + kRowsPerReserve);
        char* p = _writer->reserve((end - row) * row_room(channels));
        for (; row < end; ++row) {
            const Sample& first = first_of_row(lists, row);
            const double t = first._absTimeStampInSec;
            p = put_row_head(p, t, first._sampleIndex, first._isLost, microsecond_word(t - _origin_s),
                             microsecond_word(t), integer_word(first._sampleIndex));
            p = first._isLost ? put_lost_values(p) : put_values_checked(p, lists, row);
            *p++ = '\r';
            *p++ = '\n';
        }
        _writer->commit(p);
    }
}

const Sample& SampleTable::first_of_row(const std::vector<std::vector<Sample>>& lists, std::size_t row) {
    for (const auto& list : lists)
        if (row < list.size()) return list[row];
    __builtin_unreachable();  // a row is there because some list reaches it
}

char* SampleTable::put_values_checked(char* p, const std::vector<std::vector<Sample>>& lists, std::size_t row) const {
    for (std::size_t c = 0; c < _layout.channels.size(); ++c) {
        *p++ = ',';
        // A channel the package leaves out has no value: "nan", which pandas and numpy
        // both read as NaN.
        // The kit's samples are single-precision values: their shortest text reads back
        // as the same value, and is what a person expects to see ("8.4").
        if (c < lists.size() && row < lists[c].size()) {
            const double v = lists[c][row]._data;
            p = _decimals[c] >= 0 ? _columns[c].put(p, v)
                                  : std::to_chars(p, p + PY_FLOAT_MAX_CHARS, static_cast<float>(v)).ptr;
        }
        else
            p = capture_export::put_text(p, "nan");
    }
    return p;
}

// A lost sample has no value, whatever its placeholder holds (0.0, or a quaternion's W of 1
// derived from it): "nan", which pandas and numpy read as NaN, as they do an empty field.
char* SampleTable::put_lost_values(char* p) const {
    for (std::size_t c = 0; c < _layout.channels.size(); ++c) {
        *p++ = ',';
        p = capture_export::put_text(p, "nan");
    }
    return p;
}

void SampleTable::close() {
    put_held_rows();
    _writer->close();
}

}  // namespace sensor::capture_formats
