#pragma once
// Wrapping package-index arithmetic of the data stream. Indexes count from 0 to a
// maximum (255 for a one-byte index, 65535 for a two-byte one) and wrap to 0.
// Every function is defined for every input: nothing here overflows.
#include <cstdint>

namespace sensor {

// True when `new_idx` directly follows `last_idx`; the wrap max -> 0 is the only
// wrap that counts.
constexpr bool is_consecutive_index(int64_t last_idx, int64_t new_idx, int64_t max_idx) {
    if (last_idx == max_idx && new_idx == 0) return true;
    return new_idx != INT64_MIN && new_idx - 1 == last_idx;
}

// (new - last) mod (max + 1) as the non-negative remainder, in 0 .. max. A maximum
// below 0 has no index space and yields 0.
constexpr int64_t forward_index_delta(int64_t last_idx, int64_t new_idx, int64_t max_idx) {
    if (max_idx < 0) return 0;
    // Both in the index space (every package's): one difference, without wide division.
    if (last_idx >= 0 && new_idx >= 0 && last_idx <= max_idx && new_idx <= max_idx) {
        const int64_t d = new_idx - last_idx;
        return d < 0 ? (d + max_idx) + 1 : d;
    }
    const __int128 span = static_cast<__int128>(max_idx) + 1;
    __int128 r = (static_cast<__int128>(new_idx) - last_idx) % span;
    if (r < 0) r += span;
    return static_cast<int64_t>(r);
}

// Adds to a 32-bit package counter, stopping at the integer limit instead of
// overflowing: a counter that wrapped negative would read as "nothing received yet".
constexpr void add_to_counter(int32_t& counter, int64_t delta) {
    const int64_t sum = int64_t{counter} + delta;
    counter = sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : static_cast<int32_t>(sum);
}

}  // namespace sensor
