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

inline void store8(char* out, std::uint64_t bytes) { std::memcpy(out, &bytes, 8); }

}  // namespace decimal_detail

// One column's numbers, the text of put_decimals with fewer instructions and no branch on
// the digits: inline, and for the values a table holds (below 10^8 units) all digits from
// one eight-digit step placed by shifts; anything else goes to put_decimals.
class DecimalColumn {
public:
    explicit DecimalColumn(int decimals) : _decimals(decimals), _scale(std::pow(10.0, decimals)) {}

    char* put(char* out, double value) const {
        using namespace decimal_detail;
        const double scaled = value * _scale;
        if (!(std::abs(scaled) < 99999999.5) || _decimals > 7) return put_decimals(out, value, _decimals);
        const std::int64_t units = round_half_away(scaled);
        *out = '-';
        out += units < 0;
        const std::uint64_t digits = eight_digit_values(static_cast<std::uint32_t>(units < 0 ? -units : units));
        const int leading_zeros = std::countr_zero(digits) >> 3;  // 8 for 0
        const int shown = std::max(8 - leading_zeros, _decimals + 1);
        const std::uint64_t text = digits | kAsciiZeros;
        store8(out, text >> (8 * (8 - shown)));
        if (_decimals == 0) return out + shown;
        const int whole = shown - _decimals;
        out[whole] = '.';
        store8(out + whole + 1, text >> (8 * (8 - _decimals)));
        return out + shown + 1;
    }

private:
    int _decimals;
    double _scale;
};

// Times in seconds with six decimals, the text of put_decimals: a column of times repeats
// its whole seconds row after row, so their text is made once per second.
class MicrosecondColumn {
public:
    char* put(char* out, double seconds) {
        using namespace decimal_detail;
        const double scaled = seconds * 1e6;
        if (!(scaled >= 0.0 && scaled < 9.0e18)) return put_decimals(out, seconds, 6);
        const auto units = static_cast<std::uint64_t>(round_half_away(scaled));
        const std::uint64_t whole = units / 1000000;
        if (whole != _whole) {
            _whole = whole;
            _whole_length = static_cast<int>(std::to_chars(_whole_text, _whole_text + sizeof _whole_text, whole).ptr -
                                             _whole_text);
        }
        std::memcpy(out, _whole_text, sizeof _whole_text);
        out += _whole_length;
        *out++ = '.';
        const auto micro = static_cast<std::uint32_t>(units - whole * 1000000);
        store8(out, (eight_digit_values(micro) | kAsciiZeros) >> 16);
        return out + 6;
    }

private:
    std::uint64_t _whole = UINT64_MAX;
    char _whole_text[24] = {};
    int _whole_length = 0;
};

}  // namespace sensor::capture_formats
