#pragma once
// The words of a block's row heads (the time from the origin, the Unix time and the sample index
// of each row), made before the rows are placed, as the values' are: with AVX2, four rows' times
// at once in the vector unit; otherwise row by row. Both give microsecond_word's and
// integer_word's words.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sensor/capture/capture_formats/decimal_text.h"
#include "sensor/capture/capture_formats/digit_word_avx2.h"

namespace sensor::capture_formats {

class RowHeadWords {
public:
    explicit RowHeadWords(std::size_t rows);

    // The words of the rows with Unix times abs_times_s[0] to abs_times_s[count - 1] and those
    // indices (count up to the rows given at construction), times taken from `origin_s`. The
    // arrays are readable up to the next multiple of four.
    void make(const double* abs_times_s, const std::int64_t* indices, std::size_t count, double origin_s);
#if defined(KELVANA_DIGIT_WORD_AVX2)
    [[gnu::target("avx2")]] void make_avx2(const double* abs_times_s, const std::int64_t* indices, std::size_t count,
                                           double origin_s);
#endif

    MicrosecondWord time(std::size_t row) const { return time_word(lane(row)); }
    MicrosecondWord abs_time(std::size_t row) const { return time_word(lane(row) + 4); }
    decimal_detail::DigitWord index(std::size_t row) const { return {_index_texts[row], _index_shown[row], false}; }

private:
    // Rows go in groups of four: the times of a group's rows in its lanes 0 to 3, their Unix
    // times in lanes 4 to 7.
    static std::size_t lane(std::size_t row) { return row / 4 * 8 + row % 4; }
    // A time that does not fit has no text (0), a fitting one never does.
    MicrosecondWord time_word(std::size_t lane) const {
        return {_wholes[lane], _micro_texts[lane], _micro_texts[lane] != 0};
    }
    void make_one(std::size_t row, double abs_time_s, std::int64_t index, double origin_s);

    std::vector<std::uint64_t> _wholes;
    std::vector<std::uint64_t> _micro_texts;
    std::vector<std::uint64_t> _index_texts;
    std::vector<std::int32_t> _index_shown;
};

}  // namespace sensor::capture_formats
