#pragma once
// digit_word of two numbers at once, for the loops that make a batch's words before placing
// them. With SSE2 (every x86-64 CPU) both take one register through every step, in place of
// a chain of scalar multiplies each; elsewhere it is digit_word twice.
#include <array>
#include <bit>

#include "sensor/capture/capture_formats/decimal_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sensor::capture_formats::decimal_detail {

#if defined(__SSE2__)

// The eight decimal digits of two numbers below 10^8 (the 64-bit lanes of `units`) as byte
// values 0 to 9, the first digit lowest: the first number's in bytes 0 to 7, the second's in
// 8 to 15. As eight_digit_values, split in halves, quarters and single digits.
[[gnu::always_inline]] inline __m128i eight_digit_values_x2(__m128i units) {
    // 32-bit lanes {n / 10^4, n % 10^4} of each number: (n * 0xD1B71759) >> 45 is n / 10^4
    const __m128i high = _mm_srli_epi64(_mm_mul_epu32(units, _mm_set1_epi32(static_cast<int>(0xD1B71759u))), 45);
    const __m128i low = _mm_sub_epi32(units, _mm_mul_epu32(high, _mm_set1_epi32(10000)));
    const __m128i halves = _mm_or_si128(high, _mm_slli_epi64(low, 32));
    // 16-bit lanes {x / 100, x % 100} of each half: (x * 5243) >> 19 for x < 10^4
    const __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(halves, _mm_set1_epi16(5243)), 3);
    const __m128i below_hundred = _mm_sub_epi16(halves, _mm_mullo_epi16(hundreds, _mm_set1_epi16(100)));
    const __m128i quarters = _mm_or_si128(hundreds, _mm_slli_epi32(below_hundred, 16));
    // bytes {x / 10, x % 10} of each quarter: (x * 103) >> 10 for x < 100
    const __m128i tens = _mm_mulhi_epu16(quarters, _mm_set1_epi16(103 << 6));
    const __m128i ones = _mm_sub_epi16(quarters, _mm_mullo_epi16(tens, _mm_set1_epi16(10)));
    return _mm_or_si128(tens, _mm_slli_epi16(ones, 8));
}

// `scale` is 10^decimals, decimals 0 to 7.
[[gnu::always_inline]] inline std::array<DigitWord, 2> digit_word_pair(double first, double second, int decimals,
                                                                       double scale) {
    const __m128d scaled = _mm_mul_pd(_mm_set_pd(second, first), _mm_set1_pd(scale));
    const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), scaled);
    // NaN compares false, so it goes to digit_word with the values too large.
    if (_mm_movemask_pd(_mm_cmplt_pd(magnitude, _mm_set1_pd(99999999.5))) != 0b11) [[unlikely]]
        return {digit_word(first, decimals, scale), digit_word(second, decimals, scale)};
    // round_half_away on the magnitude, whose fraction is exact below 2^52; the sign is put back
    // by the text, so the result is the same.
    const __m128i whole = _mm_cvttpd_epi32(magnitude);
    const __m128d fraction = _mm_sub_pd(magnitude, _mm_cvtepi32_pd(whole));
    const __m128i round_up = _mm_srli_epi64(_mm_castpd_si128(_mm_cmpge_pd(fraction, _mm_set1_pd(0.5))), 63);
    const __m128i units = _mm_add_epi64(_mm_unpacklo_epi32(whole, _mm_setzero_si128()), round_up);
    const __m128i digits = eight_digit_values_x2(units);

    // Leading zero digits are not shown, up to the one before the point.
    const auto nonzero = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(digits, _mm_setzero_si128())));
    const unsigned last_hidden = 1u << (7 - decimals);
    const int hidden_first = std::countr_zero((nonzero & 0xFFu) | last_hidden);
    const int hidden_second = std::countr_zero(((nonzero >> 8) & 0xFFu) | last_hidden);
    const unsigned signs = static_cast<unsigned>(_mm_movemask_pd(scaled));
    std::uint64_t texts[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(texts), _mm_or_si128(digits, _mm_set1_epi8('0')));
    return {DigitWord{texts[0], 8 - hidden_first, (signs & 1u) != 0 && (nonzero & 0xFFu) != 0},
            DigitWord{texts[1], 8 - hidden_second, (signs & 2u) != 0 && (nonzero & 0xFF00u) != 0}};
}

#else

[[gnu::always_inline]] inline std::array<DigitWord, 2> digit_word_pair(double first, double second, int decimals,
                                                                       double scale) {
    return {digit_word(first, decimals, scale), digit_word(second, decimals, scale)};
}

#endif

}  // namespace sensor::capture_formats::decimal_detail
