#pragma once
// Numbers with a fixed count of decimals, as the sample tables write them: the value times
// 10^decimals rounded to an integer, its digits, the point put in. A row per sample makes
// this a conversion's hot path.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sensor::capture_formats {

// The room the writers below need at `out`: the longest text, and what they may write past
// its end (digits are stored eight at a time).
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
inline std::int64_t round_half_away(double x) {
    const auto whole = static_cast<std::int64_t>(x);
    const double fraction = x - static_cast<double>(whole);
    return whole + (fraction >= 0.5) - (fraction <= -0.5);
}

// The eight decimal digits of n < 10^8 as values 0 to 9, the first in the lowest byte:
// split in halves, quarters and single digits in all lanes at once, without a branch
// (numbers whose length varies from row to row mispredict a digit loop's).
inline std::uint64_t eight_digit_values(std::uint32_t n) {
    std::uint64_t v = (n / 10000) | (static_cast<std::uint64_t>(n % 10000) << 32);
    const std::uint64_t hundreds = ((v * 5243) >> 19) & 0x0000007F0000007Full;  // lane / 100
    v = hundreds | ((v - hundreds * 100) << 16);
    const std::uint64_t tens = ((v * 103) >> 10) & 0x000F000F000F000Full;  // lane / 10
    return tens | ((v - tens * 10) << 8);
}

inline constexpr std::uint64_t kAsciiZeros = 0x3030303030303030ull;

// The eight bytes of `bytes` at `out`, the lowest first whatever the machine's byte order.
inline void store8(char* out, std::uint64_t bytes) {
    if constexpr (std::endian::native == std::endian::big) {
        for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(bytes >> (8 * i));
    } else {
        std::memcpy(out, &bytes, 8);
    }
}

// A number below 10^8 units: its eight digits in ASCII, the first in the lowest byte, how
// many of them show and its sign; `shown` 0 for a number put_decimals writes (from 10^8
// units on, NaN, infinities).
struct DigitWord {
    std::uint64_t text = 0;
    int shown = 0;
    bool negative = false;
};

// `scale` is 10^decimals, decimals 0 to 7.
inline DigitWord digit_word(double value, int decimals, double scale) {
    const double scaled = value * scale;
    if (!(std::abs(scaled) < 99999999.5)) return {};
    const std::int64_t units = round_half_away(scaled);
    const std::uint64_t digits = eight_digit_values(static_cast<std::uint32_t>(units < 0 ? -units : units));
    const int leading_zeros = std::countr_zero(digits) >> 3;  // 8 for 0
    return {digits | kAsciiZeros, std::max(8 - leading_zeros, decimals + 1), units < 0};
}

// The text of a word digit_word made (shown > 0) at `out`, which has room for 18 bytes;
// returns its end. The digits are stored whole, then the decimals again after the point.
inline char* place_digit_word(char* out, DigitWord word, int decimals) {
    *out = '-';
    out += word.negative;
    store8(out, word.text >> (8 * (8 - word.shown)));
    if (decimals == 0) return out + word.shown;
    const int whole = word.shown - decimals;
    out[whole] = '.';
    store8(out + whole + 1, word.text >> (8 * (8 - decimals)));
    return out + word.shown + 1;
}

inline constexpr double kDecimalScales[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

}  // namespace decimal_detail

// One column's numbers, the text of put_decimals: inline and without a branch on the digits
// for the values a table holds (below 10^8 units); anything else goes to put_decimals.
class DecimalColumn {
public:
    explicit DecimalColumn(int decimals) : _decimals(decimals), _scale(decimal_detail::kDecimalScales[decimals]) {}

    int decimals() const { return _decimals; }
    char* put(char* out, double value) const {
        const decimal_detail::DigitWord word =
            _decimals <= 7 ? decimal_detail::digit_word(value, _decimals, _scale) : decimal_detail::DigitWord{};
        return word.shown ? decimal_detail::place_digit_word(out, word, _decimals) : put_decimals(out, value, _decimals);
    }

private:
    int _decimals;
    double _scale;
};

// std::to_chars's text of `n`.
inline char* put_integer(char* out, std::int64_t n) { return std::to_chars(out, out + kDecimalTextMax, n).ptr; }

// Times in seconds with six decimals, the text of put_decimals: a column of times repeats
// its whole seconds row after row, so their text is made once per second.
class MicrosecondColumn {
public:
    char* put(char* out, double seconds) {
        const double scaled = seconds * 1e6;
        if (!(scaled >= 0.0 && scaled < 9.0e18)) return put_decimals(out, seconds, 6);
        const auto units = static_cast<std::uint64_t>(decimal_detail::round_half_away(scaled));
        const std::uint64_t whole = units / 1000000;
        const auto micro = static_cast<std::uint32_t>(units - whole * 1000000);
        if (whole != _whole) {
            _whole = whole;
            _whole_length = static_cast<std::size_t>(
                std::to_chars(_whole_text, _whole_text + sizeof _whole_text, whole).ptr - _whole_text);
        }
        std::memcpy(out, _whole_text, sizeof _whole_text);  // all of it: a copy of known length is cheaper
        out += _whole_length;
        *out = '.';
        // six of the eight digits: the microseconds are below 10^6
        decimal_detail::store8(out + 1, (decimal_detail::eight_digit_values(micro) | decimal_detail::kAsciiZeros) >> 16);
        return out + 7;
    }

private:
    std::uint64_t _whole = UINT64_MAX;
    char _whole_text[24] = {};
    std::size_t _whole_length = 0;
};

}  // namespace sensor::capture_formats
