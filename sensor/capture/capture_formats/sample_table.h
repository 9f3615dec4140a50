#pragma once
// The `samples` format: one CSV per device and data kind, one row per sample, that
// pandas.read_csv and numpy.loadtxt (delimiter ",", one header row) read as they
// stand. Columns: time_s (seconds from the capture's first stream start), abs_time_s
// (Unix seconds), sample_index (the kit's index, 0 at each stream start), lost (1 for a
// placeholder of a lost sample, whose values are "nan": numpy.loadtxt refuses an empty
// field), then one column per channel named with its unit ("EEG 1 [uV]"), "nan" where a
// package left the channel out.
// Times have six decimals (microseconds); a value of a scaled sample code has two decimals
// more than its step needs (the sensor's resolution kept), any other value the shortest
// text of its single-precision value.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sensor/capture/capture_formats/decimal_text.h"
#include "sensor/capture/capture_formats/digit_word_avx2.h"
#include "sensor/capture/capture_formats/kind_channels.h"
#include "sensor/capture/capture_formats/row_head_words.h"

namespace sensor::capture_export {
class CsvFileWriter;
}

namespace sensor::capture_formats {

class SampleTable {
public:
    // Creates `path` (replacing it) and writes the header row; throws std::system_error.
    SampleTable(const std::string& path, KindLayout layout, double time_origin_s);
    ~SampleTable();

    SignalKind kind() const { return _layout.kind; }
    void add_batch(const SignalBatch& batch);
    void close();
    std::uint64_t rows() const { return _rows; }

private:
    // The columns every row starts with, from their words: times, the sample index and the lost flag.
    [[gnu::always_inline]] char* put_row_head(char* p, double abs_time_s, std::int64_t index, bool lost,
                                              MicrosecondWord time_word, MicrosecondWord abs_time_word,
                                              decimal_detail::DigitWord index_word);
    void hold_plain_rows(const SignalBatch& batch, std::size_t rows);
    void put_held_rows();
    template <int Decimals, typename Words>
    char* plain_rows(char* p);
    template <int Decimals>
    char* put_plain_rows(char* p);
#if defined(KELVANA_DIGIT_WORD_AVX2)
    // The target on this declaration: on the definition alone it would not take.
    template <int Decimals>
    [[gnu::target("avx2")]] char* put_plain_rows_avx2(char* p);
#endif
    using PlainRows = char* (SampleTable::*)(char*);
    static const Sample& first_of_row(const std::vector<std::vector<Sample>>& lists, std::size_t row);
    char* put_values_checked(char* p, const std::vector<std::vector<Sample>>& lists, std::size_t row) const;
    char* put_lost_values(char* p) const;

    KindLayout _layout;
    std::vector<int> _decimals;  // per channel; -1: shortest single-precision text
    std::vector<DecimalColumn> _columns;  // per channel, where it has decimals
    bool _uniform_decimals = false;  // every channel with the same decimals, up to 7
    const PlainRows* _plain_rows;  // by decimals: the loops this CPU takes
    // Rows of plain batches held until a block is full (batches are small: ten rows is usual),
    // then made and placed at once: the values in row order and the fields of their digit words
    // (with room for the spare lanes of the last eight), each row's time, index and lost flag.
    std::size_t _held = 0;
    std::vector<double> _values;
    std::vector<double> _row_times;
    std::vector<std::int64_t> _row_indices;
    std::vector<char> _row_lost;
    std::vector<std::uint64_t> _texts;
    std::vector<std::int32_t> _shown;
    std::vector<std::int32_t> _negative;
    RowHeadWords _head_words;
    MicrosecondColumn _time;
    MicrosecondColumn _abs_time;
    double _origin_s;
    std::unique_ptr<capture_export::CsvFileWriter> _writer;
    std::uint64_t _rows = 0;
};

// The header row's text, without its line end.
std::string sample_table_header(const KindLayout& layout);

}  // namespace sensor::capture_formats
