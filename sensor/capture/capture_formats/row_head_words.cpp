#include "sensor/capture/capture_formats/row_head_words.h"

#include <algorithm>

#include "sensor/capture/capture_formats/digit_word_quad.h"

namespace sensor::capture_formats {

RowHeadWords::RowHeadWords(std::size_t rows)
    : _wholes((rows / 4 + 1) * 8), _micro_texts(_wholes.size()), _index_texts(rows + 4), _index_shown(rows + 4) {}

void RowHeadWords::make_one(std::size_t row, double abs_time_s, std::int64_t index_value, double origin_s) {
    const MicrosecondWord time = microsecond_word(abs_time_s - origin_s);
    const MicrosecondWord abs_time = microsecond_word(abs_time_s);
    const decimal_detail::DigitWord index = integer_word(index_value);
    _wholes[lane(row)] = time.whole;
    _micro_texts[lane(row)] = time.micro_text;
    _wholes[lane(row) + 4] = abs_time.whole;
    _micro_texts[lane(row) + 4] = abs_time.micro_text;
    _index_texts[row] = index.text;
    _index_shown[row] = index.shown;
}

void RowHeadWords::make(const double* abs_times_s, const std::int64_t* indices, std::size_t count, double origin_s) {
    for (std::size_t row = 0; row < count; ++row) make_one(row, abs_times_s[row], indices[row], origin_s);
}

#if defined(KELVANA_DIGIT_WORD_AVX2)

namespace {

struct MicrosecondParts {
    __m256d whole;  // seconds
    __m128i micro;  // microseconds below the whole seconds
};

// microsecond_word's whole seconds and microseconds of four times; false where one is not
// taken here (negative, NaN, from 2^52 microseconds on: the sum below stays exact to a half).
[[gnu::always_inline, gnu::target("avx2")]] inline bool microsecond_parts(__m256d seconds, MicrosecondParts& parts) {
    const __m256d million = _mm256_set1_pd(1e6);
    const __m256d scaled = _mm256_mul_pd(seconds, million);
    const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(scaled, _mm256_setzero_pd(), _CMP_GE_OQ),
                                     _mm256_cmp_pd(scaled, _mm256_set1_pd(4503599627370496.0), _CMP_LT_OQ));
    if (_mm256_movemask_pd(ok) != 0b1111) return false;
    constexpr int kTruncate = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;
    // round_half_away, as make_digit_word_quad rounds
    const __m256d units = _mm256_round_pd(_mm256_add_pd(scaled, _mm256_set1_pd(0.49999999999999994)), kTruncate);
    // The quotient truncates to the whole seconds: below 2^52 units it is at least 10^-6 short of
    // the next whole number, more than the half of its last bit (2^-20 below 2^33) it may be
    // rounded by. The rest is exact.
    const __m256d whole = _mm256_round_pd(_mm256_div_pd(units, million), kTruncate);
    parts = {whole, _mm256_cvttpd_epi32(_mm256_sub_pd(units, _mm256_mul_pd(whole, million)))};
    return true;
}

// Whole doubles below 2^52 as 64-bit integers: the low bits of their sum with 2^52.
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i whole_to_int64(__m256d whole) {
    const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
    return _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(whole, two52)), _mm256_castpd_si256(two52));
}

}  // namespace

void RowHeadWords::make_avx2(const double* abs_times_s, const std::int64_t* indices, std::size_t count,
                             double origin_s) {
    for (std::size_t row = 0; row < count; row += 4) {
        // A last group short of four makes words of what follows its rows too, for no row.
        const __m256d abs_time = _mm256_loadu_pd(abs_times_s + row);
        const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(indices + row));
        const __m256i index_fits = _mm256_and_si256(_mm256_cmpgt_epi64(index, _mm256_set1_epi64x(-1)),
                                                    _mm256_cmpgt_epi64(_mm256_set1_epi64x(100000000), index));
        MicrosecondParts time, abs;
        if (!microsecond_parts(_mm256_sub_pd(abs_time, _mm256_set1_pd(origin_s)), time) ||
            !microsecond_parts(abs_time, abs) || _mm256_movemask_pd(_mm256_castsi256_pd(index_fits)) != 0b1111) {
            for (std::size_t i = row; i < std::min(row + 4, count); ++i) make_one(i, abs_times_s[i], indices[i], origin_s);
            continue;
        }
        const std::size_t at = lane(row);
        const decimal_detail::EightDigitTexts micro = decimal_detail::eight_digit_texts_avx2(
            _mm256_inserti128_si256(_mm256_castsi128_si256(time.micro), abs.micro, 1));
        // six of the eight digits (microseconds are below 10^6), as microsecond_word keeps them
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(&_micro_texts[at]), _mm256_srli_epi64(micro.first, 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(&_micro_texts[at + 4]), _mm256_srli_epi64(micro.last, 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(&_wholes[at]), whole_to_int64(time.whole));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(&_wholes[at + 4]), whole_to_int64(abs.whole));
        const __m128i index32 =
            _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(index, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
        decimal_detail::store_eight_digit_texts(index32, &_index_texts[row]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&_index_shown[row]), decimal_detail::shown_digits(index32, 1));
    }
}

#endif

}  // namespace sensor::capture_formats
