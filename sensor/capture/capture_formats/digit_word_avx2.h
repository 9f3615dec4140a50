#pragma once
// The sample table's words with AVX2, for a loop compiled for it (target "avx2") and chosen at
// run time where the CPU has it (avx2_available): digit_word of eight numbers at once, and a
// word's text with its comma placed by one byte shuffle and one 16-byte store, in place of the
// shifts and stores of place_digit_word. Both give what their scalar counterparts give.
#include <cstdint>
#include <cstdlib>

#include "sensor/capture/capture_formats/decimal_text.h"
#include "sensor/capture/capture_formats/digit_word_quad.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KELVANA_DIGIT_WORD_AVX2 1
#include <immintrin.h>
#endif

namespace sensor::capture_formats::decimal_detail {

#if defined(KELVANA_DIGIT_WORD_AVX2)

// KELVANA_NO_AVX2 set (to anything) keeps the paths every x86-64 CPU has: to compare the two.
inline bool avx2_available() { return __builtin_cpu_supports("avx2") && std::getenv("KELVANA_NO_AVX2") == nullptr; }

[[gnu::always_inline, gnu::target("avx2")]] inline __m256i digit_pairs_avx2(__m256i quarters) {
    const __m256i tens = _mm256_mulhi_epu16(quarters, _mm256_set1_epi16(103 << 6));
    const __m256i ones = _mm256_sub_epi16(quarters, _mm256_mullo_epi16(tens, _mm256_set1_epi16(10)));
    return _mm256_or_si256(tens, _mm256_slli_epi16(ones, 8));
}

// The ASCII digits of the eight 32-bit lanes of `units` (each below 10^8), eight each as
// eight_digit_values gives them: numbers 0 to 3 in `first`, 4 to 7 in `last`.
struct EightDigitTexts {
    __m256i first, last;
};

[[gnu::always_inline, gnu::target("avx2")]] inline EightDigitTexts eight_digit_texts_avx2(__m256i units) {
    // As store_eight_digit_texts: halves, quarters, then single digits.
    const __m256i magic = _mm256_set1_epi32(static_cast<int>(0xD1B71759u));
    const __m256i over_even = _mm256_srli_epi64(_mm256_mul_epu32(units, magic), 45);
    const __m256i over_odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(units, 32), magic), 45);
    const __m256i over = _mm256_or_si256(over_even, _mm256_slli_epi64(over_odd, 32));
    const __m256i under = _mm256_sub_epi32(units, _mm256_madd_epi16(over, _mm256_set1_epi32(10000)));
    const __m256i halves = _mm256_or_si256(over, _mm256_slli_epi32(under, 16));
    const __m256i hundreds = _mm256_srli_epi16(_mm256_mulhi_epu16(halves, _mm256_set1_epi16(5243)), 3);
    const __m256i below_hundred = _mm256_sub_epi16(halves, _mm256_mullo_epi16(hundreds, _mm256_set1_epi16(100)));
    const __m256i zeros = _mm256_set1_epi8('0');
    // Unpacking keeps to 128-bit lanes: numbers {0, 1 | 4, 5} and {2, 3 | 6, 7}.
    const __m256i low = _mm256_or_si256(digit_pairs_avx2(_mm256_unpacklo_epi16(hundreds, below_hundred)), zeros);
    const __m256i high = _mm256_or_si256(digit_pairs_avx2(_mm256_unpackhi_epi16(hundreds, below_hundred)), zeros);
    return {_mm256_permute2x128_si256(low, high, 0x20), _mm256_permute2x128_si256(low, high, 0x31)};
}

// make_digit_word_quad of values[0] to values[7].
[[gnu::always_inline, gnu::target("avx2")]] inline void make_digit_word_octet(const double* values, int decimals, double scale,
                                                          DigitWordFields out) {
    const __m256d scale4 = _mm256_set1_pd(scale);
    const __m256d low = _mm256_mul_pd(_mm256_loadu_pd(values), scale4);
    const __m256d high = _mm256_mul_pd(_mm256_loadu_pd(values + 4), scale4);
    const __m256d sign_bit = _mm256_set1_pd(-0.0);
    const __m256d magnitude_low = _mm256_andnot_pd(sign_bit, low), magnitude_high = _mm256_andnot_pd(sign_bit, high);
    const __m256d limit = _mm256_set1_pd(99999999.5);
    if (_mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(magnitude_low, limit, _CMP_LT_OQ),
                                         _mm256_cmp_pd(magnitude_high, limit, _CMP_LT_OQ))) != 0b1111) [[unlikely]] {
        make_digit_words_one_by_one(values, 8, decimals, scale, out);
        return;
    }
    // Rounded as make_digit_word_quad rounds.
    const __m256d below_half = _mm256_set1_pd(0.49999999999999994);
    const __m256i units = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm256_cvttpd_epi32(_mm256_add_pd(magnitude_low, below_half))),
        _mm256_cvttpd_epi32(_mm256_add_pd(magnitude_high, below_half)), 1);
    const EightDigitTexts texts = eight_digit_texts_avx2(units);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.text), texts.first);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.text + 4), texts.last);
    __m256i shown = _mm256_set1_epi32(decimals + 1);
    for (int k = decimals + 1; k < 8; ++k)
        shown = _mm256_sub_epi32(shown, _mm256_cmpgt_epi32(units, _mm256_set1_epi32(kBelowPowersOfTen[k])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.shown), shown);
    // The doubles' upper halves in order (the shuffle keeps to 128-bit lanes: 0, 1, 4, 5 | 2, 3, 6, 7).
    const __m256i upper = _mm256_permute4x64_epi64(
        _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castpd_ps(low), _mm256_castpd_ps(high), _MM_SHUFFLE(3, 1, 3, 1))),
        _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i negative = _mm256_andnot_si256(_mm256_cmpeq_epi32(units, _mm256_setzero_si256()), upper);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.negative), _mm256_srli_epi32(negative, 31));
}

// Byte shuffles that make ",[-]digits[.decimals]" of a word from a register holding its eight
// digits in bytes 0 to 7 and the marks ',' '-' '.' in bytes 8 to 10, one for each decimals (0
// to 7), digits shown (0 to 8; 0 unused) and sign.
struct PlacementMasks {
    alignas(16) std::uint8_t mask[8][9][2][16];
};

inline constexpr std::uint64_t kPlacementMarks = 0x2E2D2Cull;  // ',' '-' '.'

consteval PlacementMasks make_placement_masks() {
    PlacementMasks masks{};
    for (int decimals = 0; decimals < 8; ++decimals)
        for (int shown = 0; shown <= 8; ++shown)
            for (int negative = 0; negative < 2; ++negative) {
                std::uint8_t* m = masks.mask[decimals][shown][negative];
                for (int i = 0; i < 16; ++i) m[i] = 0x80;  // a zero byte
                int at = 0;
                m[at++] = 8;
                if (negative) m[at++] = 9;
                for (int digit = 8 - shown; digit < 8; ++digit) {
                    if (digit == 8 - decimals) m[at++] = 10;
                    m[at++] = static_cast<std::uint8_t>(digit);
                }
            }
    return masks;
}

inline constexpr PlacementMasks kPlacementMasks = make_placement_masks();

// ',' and the text place_digit_word gives a word (shown 1 to 8, at least decimals + 1), at `out`
// with 16 bytes of room; returns the text's end.
[[gnu::always_inline, gnu::target("avx2")]] inline char* place_comma_and_digit_word(char* out, std::uint64_t text, int shown,
                                                                 int negative, int decimals) {
    // or-ed in, not inserted: an insert from a general register takes two steps
    const __m128i source = _mm_or_si128(_mm_cvtsi64_si128(static_cast<long long>(text)),
                                        _mm_set_epi64x(static_cast<long long>(kPlacementMarks), 0));
    const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(kPlacementMasks.mask[decimals][shown][negative]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(source, mask));
    return out + 1 + negative + shown + (decimals > 0);
}

#endif

}  // namespace sensor::capture_formats::decimal_detail
