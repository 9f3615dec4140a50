#include "sensor/capture/capture_formats/decimal_text.h"

namespace sensor::capture_formats {

namespace {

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
    const int guess = (std::bit_width(n | 1u) * 1233) >> 12;  // log10(2) is about 1233 / 4096
    return guess + (n >= kPowersOf10[guess]);
}

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Backwards from the text's end, known beforehand, two digits a step (in 32 bits when it
// fits: cheaper to divide). Written in place: a text built in a scratch buffer and copied
// would be read back while its small stores are still in flight.
template <typename Unsigned>
char* put_units(char* out, Unsigned u, int decimals) {
    char* const end = out + std::max(digit_count(u) - decimals, 1) + (decimals ? decimals + 1 : 0);
    char* d = end;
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
    return end;
}

}  // namespace

char* put_decimals(char* out, double value, int decimals) {
    const double scaled = value * decimal_detail::kDecimalScales[decimals];
    if (!(std::abs(scaled) < 9.0e18)) return std::to_chars(out, out + kDecimalTextMax, value).ptr;  // nan, inf, huge
    std::int64_t units = decimal_detail::round_half_away(scaled);
    if (units < 0) {
        *out++ = '-';
        units = -units;
    }
    const auto u = static_cast<std::uint64_t>(units);
    return u <= 0xFFFFFFFFu ? put_units(out, static_cast<std::uint32_t>(u), decimals) : put_units(out, u, decimals);
}

}  // namespace sensor::capture_formats
