#pragma once
// Numbers with a fixed count of decimals, as the sample tables write them: through
// integers, since a row per sample makes this a conversion's hot path.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sensor::capture_formats {

// The room the writers below need at `out`: the longest text, and the zeros they may
// write after a text (digits are stored eight at a time).
inline constexpr std::size_t kDecimalTextMax = 32;

// `value` with `decimals` (0 to 9) decimals: value × 10^decimals rounded half away from
// zero (std::llround's rule on that product, so a product that rounds to a half goes up
// where printf, which rounds the exact value, may go down), no sign when that rounds to 0;
// NaN, infinities and products beyond 9.0e18 as the shortest text of the double
// (std::to_chars). Returns the text's end.
char* put_decimals(char* out, double value, int decimals);

namespace decimal_detail {

// std::llround's result for |x| < 9.0e18, without its call or a branch: the fraction a
// double keeps below 2^52 is exact, and above it a double is whole.
[[gnu::always_inline]] inline std::int64_t round_half_away(double x) {
    const auto whole = static_cast<std::int64_t>(x);
    const double fraction = x - static_cast<double>(whole);
    return whole + (fraction >= 0.5) - (fraction <= -0.5);
}

// The eight decimal digits of n < 10^8 as values 0 to 9, the first in the lowest byte:
// split in halves, quarters and single digits in all lanes at once, without a branch
// (numbers whose length varies from row to row mispredict a digit loop's).
[[gnu::always_inline]] inline std::uint64_t eight_digit_values(std::uint32_t n) {
    std::uint64_t v = (n / 10000) | (static_cast<std::uint64_t>(n % 10000) << 32);
    const std::uint64_t hundreds = ((v * 5243) >> 19) & 0x0000007F0000007Full;  // lane / 100
    v = hundreds | ((v - hundreds * 100) << 16);
    const std::uint64_t tens = ((v * 103) >> 10) & 0x000F000F000F000Full;  // lane / 10
    return tens | ((v - tens * 10) << 8);
}

inline constexpr std::uint64_t kAsciiZeros = 0x3030303030303030ull;

inline void store8(char* out, std::uint64_t bytes) { std::memcpy(out, &bytes, 8); }

// A number's text in two steps, so that a loop can make many of them before it places them
// (where each place depends on the length before it): its units' eight digits in ASCII, the
// first in the lowest byte, how many of them show and its sign; `shown` 0 for a number this
// path does not take (|value × scale| from 10^8 on, NaN, infinities), which put_decimals writes.
struct DigitWord {
    std::uint64_t text = 0;
    int shown = 0;
    bool negative = false;
};

// `scale` is 10^decimals, decimals 0 to 7.
[[gnu::always_inline]] inline DigitWord digit_word(double value, int decimals, double scale) {
    const double scaled = value * scale;
    if (!(std::abs(scaled) < 99999999.5)) return {};
    const std::int64_t units = round_half_away(scaled);
    const std::uint64_t digits = eight_digit_values(static_cast<std::uint32_t>(units < 0 ? -units : units));
    const int leading_zeros = std::countr_zero(digits) >> 3;  // 8 for 0
    return {digits | kAsciiZeros, std::max(8 - leading_zeros, decimals + 1), units < 0};
}

// The text of a word digit_word made (shown > 0) at `out`; returns its end.
[[gnu::always_inline]] inline char* place_digit_word(char* out, DigitWord word, int decimals) {
    *out = '-';
    out += word.negative;
    store8(out, word.text >> (8 * (8 - word.shown)));
    if (decimals == 0) return out + word.shown;
    const int whole = word.shown - decimals;
    out[whole] = '.';
    store8(out + whole + 1, word.text >> (8 * (8 - decimals)));
    return out + word.shown + 1;
}

// The text of put_decimals, inline for the numbers digit_word takes.
[[gnu::always_inline]] inline char* put_scaled(char* out, double value, int decimals, double scale) {
    const DigitWord word = decimals <= 7 ? digit_word(value, decimals, scale) : DigitWord{};
    return word.shown ? place_digit_word(out, word, decimals) : put_decimals(out, value, decimals);
}

inline constexpr double kDecimalScales[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

}  // namespace decimal_detail

// One column's numbers, the text of put_decimals with fewer instructions and no branch on
// the digits: inline, and for the values a table holds (below 10^8 units) all digits from
// one eight-digit step placed by shifts; anything else goes to put_decimals.
class DecimalColumn {
public:
    explicit DecimalColumn(int decimals) : _decimals(decimals), _scale(decimal_detail::kDecimalScales[decimals]) {}

    int decimals() const { return _decimals; }
    char* put(char* out, double value) const { return decimal_detail::put_scaled(out, value, _decimals, _scale); }

private:
    int _decimals;
    double _scale;
};

// std::to_chars's text of `n` in two steps, as digit_word: shown 0 for a negative `n` or
// one from 10^8 on.
[[gnu::always_inline]] inline decimal_detail::DigitWord integer_word(std::int64_t n) {
    using namespace decimal_detail;
    if (static_cast<std::uint64_t>(n) >= 100000000u) return {};
    const std::uint64_t digits = eight_digit_values(static_cast<std::uint32_t>(n));
    return {digits | kAsciiZeros, std::max(8 - (std::countr_zero(digits) >> 3), 1), false};
}

inline char* place_integer(char* out, decimal_detail::DigitWord word, std::int64_t n) {
    return word.shown ? decimal_detail::place_digit_word(out, word, 0)
                      : std::to_chars(out, out + kDecimalTextMax, n).ptr;
}

// std::to_chars's text of `n`, inline and without a branch on the digits below 10^8.
inline char* put_integer(char* out, std::int64_t n) { return place_integer(out, integer_word(n), n); }

// A time's text in two steps, as digit_word: its whole seconds and the text of its six
// decimals; `fits` false for a time put_decimals writes (negative, NaN, beyond 9.0e12 s).
struct MicrosecondWord {
    std::uint64_t whole = 0;
    std::uint64_t micro_text = 0;
    bool fits = false;
};

[[gnu::always_inline]] inline MicrosecondWord microsecond_word(double seconds) {
    using namespace decimal_detail;
    const double scaled = seconds * 1e6;
    if (!(scaled >= 0.0 && scaled < 9.0e18)) return {};
    const auto units = static_cast<std::uint64_t>(round_half_away(scaled));
    const std::uint64_t whole = units / 1000000;
    const auto micro = static_cast<std::uint32_t>(units - whole * 1000000);
    return {whole, (eight_digit_values(micro) | kAsciiZeros) >> 16, true};
}

// Times in seconds with six decimals, the text of put_decimals: a column of times repeats
// its whole seconds row after row, so their text is made once per second.
class MicrosecondColumn {
public:
    char* put(char* out, double seconds) { return place(out, microsecond_word(seconds), seconds); }

    // The text of `seconds`, whose word is `word`.
    char* place(char* out, MicrosecondWord word, double seconds) {
        if (!word.fits) return put_decimals(out, seconds, 6);
        if (word.whole != _whole) {
            _whole = word.whole;
            _whole_length = static_cast<int>(
                std::to_chars(_whole_text, _whole_text + sizeof _whole_text, word.whole).ptr - _whole_text);
        }
        std::memcpy(out, _whole_text, sizeof _whole_text);
        out += _whole_length;
        *out++ = '.';
        decimal_detail::store8(out, word.micro_text);
        return out + 6;
    }

private:
    std::uint64_t _whole = UINT64_MAX;
    char _whole_text[24] = {};
    int _whole_length = 0;
};

}  // namespace sensor::capture_formats
