#pragma once
// digit_word of four numbers at once, for the loops that make a batch's words before placing
// them, each field stored in a column of its own (four stores in place of twelve). With SSE2
// (every x86-64 CPU) the four take two registers through every step, in place of a chain of
// scalar multiplies each; elsewhere it is digit_word four times.
#include <cstdint>

#include "sensor/capture/capture_formats/decimal_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sensor::capture_formats::decimal_detail {

// Where make_digit_word_quad stores a word's fields: text[i], shown[i] and negative[i] (0 or 1)
// are those of digit_word.
struct DigitWordFields {
    std::uint64_t* text;
    std::int32_t* shown;
    std::int32_t* negative;
};

// digit_word of values[0] to values[count - 1], for the groups a vector step does not take.
[[gnu::always_inline]] inline void make_digit_words_one_by_one(const double* values, int count, int decimals,
                                                               double scale, DigitWordFields out) {
    for (int i = 0; i < count; ++i) {
        const DigitWord word = digit_word(values[i], decimals, scale);
        out.text[i] = word.text;
        out.shown[i] = word.shown;
        out.negative[i] = word.negative;
    }
}

#if defined(__SSE2__)

// The digits of the 16-bit lanes of `quarters` (each below 100) as byte values, the tens
// first: bytes {x / 10, x % 10}, where (x * 103) >> 10 is x / 10.
[[gnu::always_inline]] inline __m128i digit_pairs(__m128i quarters) {
    const __m128i tens = _mm_mulhi_epu16(quarters, _mm_set1_epi16(103 << 6));
    const __m128i ones = _mm_sub_epi16(quarters, _mm_mullo_epi16(tens, _mm_set1_epi16(10)));
    return _mm_or_si128(tens, _mm_slli_epi16(ones, 8));
}

// The ASCII digits of four numbers below 10^8 (the 32-bit lanes of `units`), eight each as
// eight_digit_values gives them, stored at text[0] to text[3]: split in halves, quarters and
// single digits.
[[gnu::always_inline]] inline void store_eight_digit_texts(__m128i units, std::uint64_t* text) {
    // 16-bit lanes {n / 10^4, n % 10^4} of each number: (n * 0xD1B71759) >> 45 is n / 10^4
    const __m128i magic = _mm_set1_epi32(static_cast<int>(0xD1B71759u));
    const __m128i over_even = _mm_srli_epi64(_mm_mul_epu32(units, magic), 45);
    const __m128i over_odd = _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(units, 32), magic), 45);
    const __m128i over = _mm_or_si128(over_even, _mm_slli_epi64(over_odd, 32));
    const __m128i under = _mm_sub_epi32(units, _mm_madd_epi16(over, _mm_set1_epi32(10000)));
    const __m128i halves = _mm_or_si128(over, _mm_slli_epi32(under, 16));
    // {x / 100, x % 100} of each half: (x * 5243) >> 19 for x < 10^4
    const __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(halves, _mm_set1_epi16(5243)), 3);
    const __m128i below_hundred = _mm_sub_epi16(halves, _mm_mullo_epi16(hundreds, _mm_set1_epi16(100)));
    const __m128i zeros = _mm_set1_epi8('0');
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text),
                     _mm_or_si128(digit_pairs(_mm_unpacklo_epi16(hundreds, below_hundred)), zeros));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text + 2),
                     _mm_or_si128(digit_pairs(_mm_unpackhi_epi16(hundreds, below_hundred)), zeros));
}

// 10^k - 1: a number shows more than k digits when it is greater.
inline constexpr int kBelowPowersOfTen[] = {0, 9, 99, 999, 9999, 99999, 999999, 9999999};

// How many of the eight digits of each 32-bit lane of `units` (below 10^8) show: from the first
// that is not a leading zero, and at least `least` (1 to 8): `least`, and one more for each
// power of ten from 10^least on that the number reaches.
[[gnu::always_inline]] inline __m128i shown_digits(__m128i units, int least) {
    __m128i shown = _mm_set1_epi32(least);
#pragma GCC unroll 8
    for (int k = least; k < 8; ++k)
        shown = _mm_sub_epi32(shown, _mm_cmpgt_epi32(units, _mm_set1_epi32(kBelowPowersOfTen[k])));
    return shown;
}

// `scale` is 10^decimals, decimals 0 to 7.
[[gnu::always_inline]] inline void make_digit_word_quad(const double (&values)[4], int decimals, double scale,
                                                        DigitWordFields out) {
    const __m128d scale2 = _mm_set1_pd(scale);
    const __m128d low = _mm_mul_pd(_mm_set_pd(values[1], values[0]), scale2);
    const __m128d high = _mm_mul_pd(_mm_set_pd(values[3], values[2]), scale2);
    const __m128d sign_bit = _mm_set1_pd(-0.0);
    const __m128d magnitude_low = _mm_andnot_pd(sign_bit, low), magnitude_high = _mm_andnot_pd(sign_bit, high);
    const __m128d limit = _mm_set1_pd(99999999.5);
    // NaN compares false, so it goes to digit_word with the values too large.
    if (_mm_movemask_pd(_mm_and_pd(_mm_cmplt_pd(magnitude_low, limit), _mm_cmplt_pd(magnitude_high, limit))) != 0b11)
        [[unlikely]] {
        make_digit_words_one_by_one(values, 4, decimals, scale, out);
        return;
    }
    // round_half_away of the magnitudes (the text puts the sign back): truncated after adding
    // the double below 0.5, a sum that is exact or rounds to the whole number it reaches (and
    // 0.5 + that rounds up to 1), where adding 0.5 would take 0.49999999999999994 to 1.
    const __m128d below_half = _mm_set1_pd(0.49999999999999994);
    const __m128i units = _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_add_pd(magnitude_low, below_half)),
                                             _mm_cvttpd_epi32(_mm_add_pd(magnitude_high, below_half)));
    store_eight_digit_texts(units, out.text);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.shown), shown_digits(units, decimals + 1));
    // The sign, from the doubles' upper halves, unless the number rounds to 0.
    const __m128i sign = _mm_srai_epi32(
        _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(low), _mm_castpd_ps(high), _MM_SHUFFLE(3, 1, 3, 1))), 31);
    const __m128i negative = _mm_andnot_si128(_mm_cmpeq_epi32(units, _mm_setzero_si128()), sign);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.negative), _mm_srli_epi32(negative, 31));
}

#else

[[gnu::always_inline]] inline void make_digit_word_quad(const double (&values)[4], int decimals, double scale,
                                                        DigitWordFields out) {
    make_digit_words_one_by_one(values, 4, decimals, scale, out);
}

#endif

}  // namespace sensor::capture_formats::decimal_detail
