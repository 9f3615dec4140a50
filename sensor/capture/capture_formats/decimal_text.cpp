#include "sensor/capture/capture_formats/decimal_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace sensor::capture_formats {

namespace {

// std::llround's result for |x| < 9.0e18, without its call: the fraction a double keeps
// below 2^52 is exact, and above it a double is whole.
std::int64_t round_half_away(double x) {
    auto whole = static_cast<std::int64_t>(x);
    const double fraction = x - static_cast<double>(whole);
    if (fraction >= 0.5) ++whole;
    else if (fraction <= -0.5) --whole;
    return whole;
}

// The text is built right to left in a scratch buffer (the decimals, the point, then the
// whole part two digits at a time) and leaves it in one copy of fixed length.
constexpr std::size_t kCopySlack = kDecimalTextRoom - kDecimalTextMax;

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes `u` with `decimals` decimals backwards, ending before `d`, two digits a step (in
// 32 bits when it fits: cheaper to divide); returns the text's start.
template <typename Unsigned>
char* put_backwards(char* d, Unsigned u, int decimals) {
    int left = decimals;
    if (left & 1) {
        *--d = static_cast<char>('0' + u % 10);
        u /= 10;
        --left;
    }
    for (; left > 0; left -= 2, u /= 100) {
        d -= 2;
        std::memcpy(d, kPairs + 2 * (u % 100), 2);
    }
    if (decimals) *--d = '.';
    for (; u >= 100; u /= 100) {
        d -= 2;
        std::memcpy(d, kPairs + 2 * (u % 100), 2);
    }
    if (u >= 10) {
        d -= 2;
        std::memcpy(d, kPairs + 2 * u, 2);
    } else {
        *--d = static_cast<char>('0' + u);
    }
    return d;
}

}  // namespace

char* put_decimals(char* out, double value, int decimals) {
    static constexpr double kPowers[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    const double scaled = value * kPowers[decimals];
    if (!(std::abs(scaled) < 9.0e18)) return std::to_chars(out, out + kDecimalTextMax, value).ptr;  // nan, inf, huge
    std::int64_t units = round_half_away(scaled);
    if (units < 0) {
        *out++ = '-';
        units = -units;
    }
    char text[2 * kCopySlack];  // the text ends at the middle; the copy reads on past it
    char* const end = text + kCopySlack;
    const auto u = static_cast<std::uint64_t>(units);
    char* const d = u <= 0xFFFFFFFFu ? put_backwards(end, static_cast<std::uint32_t>(u), decimals)
                                     : put_backwards(end, u, decimals);
    std::memcpy(out, d, kCopySlack);
    return out + (end - d);
}

}  // namespace sensor::capture_formats
