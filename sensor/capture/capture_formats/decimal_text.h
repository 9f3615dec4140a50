#pragma once
// Numbers with a fixed count of decimals, as the sample tables write them: through
// integers, since a row per sample makes this a conversion's hot path.
#include <cstddef>

namespace sensor::capture_formats {

// The longest text `put_decimals` writes.
inline constexpr std::size_t kDecimalTextMax = 32;
// The room it needs at `out`: it copies a block of fixed length, longer than the text.
inline constexpr std::size_t kDecimalTextRoom = 64;

// `value` with `decimals` (0 to 9) decimals: value × 10^decimals rounded half away from
// zero (std::llround's rule on that product, so a product that rounds to a half goes up
// where printf, which rounds the exact value, may go down), no sign when that rounds to 0;
// NaN, infinities and products beyond 9.0e18 as the shortest text of the double
// (std::to_chars). Returns the text's end.
char* put_decimals(char* out, double value, int decimals);

}  // namespace sensor::capture_formats
