/*
 * Writes a double as fixed-point text by scaling it to an integer and laying out the digits from
 * right to left. put_decimals deals with the sign and the values that do not fit, then put_units
 * fills in the text, whose length digit_count gives in advance.
 */
#include "sensor/capture/capture_formats/decimal_text.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace sensor::capture_formats {

namespace {

using decimal_detail::kDecimalScales;
using decimal_detail::round_half_away;

constexpr std::uint64_t kPowersOf10[] = {1ull,
                                         10ull,
                                         100ull,
                                         1000ull,
                                         10000ull,
                                         100000ull,
                                         1000000ull,
                                         10000000ull,
                                         100000000ull,
                                         1000000000ull,
                                         10000000000ull,
                                         100000000000ull,
                                         1000000000000ull,
                                         10000000000000ull,
                                         100000000000000ull,
                                         1000000000000000ull,
                                         10000000000000000ull,
                                         100000000000000000ull,
                                         1000000000000000000ull,
                                         10000000000000000000ull};

int digit_count(std::uint64_t n) {
    // The guess is exact or one short, which the comparison mends: 999 and 1000 both have 10 bits
    // and guess 3, and only 1000 reaches 10^3, making 4. For 0 the result is 0.
    const int guess = (std::bit_width(n | 1u) * 1233) >> 12;  // log10(2) is about 1233 / 4096
    return guess + (n >= kPowersOf10[guess]);
}

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void put_pair(char* out, unsigned below_hundred) { std::memcpy(out, kPairs + 2 * below_hundred, 2); }

// Backwards from the text's end, known beforehand, two digits a step (in 32 bits when it
// fits: cheaper to divide).
template <typename Unsigned>
char* put_units(char* out, Unsigned u, int decimals) {
    // At least one digit stands before the point: 5 units with 2 decimals need 1 + 3 characters,
    // "0.05".
    char* const end = out + std::max(digit_count(u) - decimals, 1) + (decimals ? decimals + 1 : 0);
    char* d = end;
    int left = decimals;
    // An odd count of decimals gives up one digit first, so the rest go in pairs and the point
    // falls between two steps.
    if (left & 1) {
        *--d = static_cast<char>('0' + u % 10);
        u /= 10;
        --left;
    }
    for (; left > 0; left -= 2, u /= 100) {
        d -= 2;
        put_pair(d, static_cast<unsigned>(u % 100));
    }
    if (decimals) *--d = '.';
    for (; u >= 100; u /= 100) {
        d -= 2;
        put_pair(d, static_cast<unsigned>(u % 100));
    }
    if (u >= 10) {
        d -= 2;
        put_pair(d, static_cast<unsigned>(u));
    } else {
        *--d = static_cast<char>('0' + u);
    }
    return end;
}

}  // namespace

char* put_decimals(char* out, double value, int decimals) {
    const double scaled = value * kDecimalScales[decimals];
    // Written as a negation so that NaN, which compares false, lands here too. The bound lies
    // below 2^63, so the rounded value and its negation fit in 64 bits.
    if (!(std::abs(scaled) < 9.0e18)) return std::to_chars(out, out + kDecimalTextMax, value).ptr;  // nan, inf, huge
    std::int64_t units = round_half_away(scaled);
    // The sign is judged after rounding: -0.001 with 2 decimals becomes 0 units and reads "0.00".
    if (units < 0) {
        *out++ = '-';
        units = -units;
    }
    const auto u = static_cast<std::uint64_t>(units);
    return u <= 0xFFFFFFFFu ? put_units(out, static_cast<std::uint32_t>(u), decimals) : put_units(out, u, decimals);
}

}  // namespace sensor::capture_formats
