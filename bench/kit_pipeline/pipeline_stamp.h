#pragma once
// The time stamp the benchmark's simulated headbands put in channel 0 of every EEG sample:
// microseconds of the monotonic clock (shared by every process of the machine), cut to the
// 23 bits a positive 24-bit sample carries. Ages up to 8 s come back unambiguous.
#include <chrono>
#include <cstdint>

namespace sensor::bench {

inline constexpr int64_t kStampMask = (int64_t{1} << 23) - 1;

inline int64_t monotonic_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline int64_t stamp_now() { return monotonic_us() & kStampMask; }

// Microseconds since `stamp` was taken.
inline int64_t stamp_age_us(int64_t stamp) { return (monotonic_us() - stamp) & kStampMask; }

// How many simulated headbands the benchmark's worker offers.
inline constexpr const char* kSensorCountEnv = "KELVANA_BENCH_SENSORS";

}  // namespace sensor::bench
