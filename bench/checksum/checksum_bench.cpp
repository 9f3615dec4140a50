// Checksum throughput against a memcpy of the same bytes (the baseline).
#include "sensor/base/common_tools/crc.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <cstring>
#include <vector>

namespace {

// The pattern is fixed, so each run works on the same bytes; the cast keeps the low 8 bits: index
// 8 gives 255, index 9 gives 286 and wraps to 30.
std::vector<uint8_t> payload(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
    return v;
}

void BM_MemcpyBaseline(benchmark::State& state) {
    const auto src = payload(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        // Forces the copied bytes to count as read; without it the compiler could drop the
        // repeated, identical copies.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Crc8(benchmark::State& state) {
    const auto src = payload(static_cast<size_t>(state.range(0)));
    // The checksum is otherwise unused, so DoNotOptimize keeps its computation in the loop.
    for (auto _ : state) benchmark::DoNotOptimize(sensor::calc_crc8(src));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Crc16(benchmark::State& state) {
    const auto src = payload(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(sensor::crc16_cal(src, long(src.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// All three cases take 240 bytes, so their per-byte costs compare at equal length.
BENCHMARK(BM_MemcpyBaseline)->Arg(240);
BENCHMARK(BM_Crc8)->Arg(240);
BENCHMARK(BM_Crc16)->Arg(240);

}  // namespace

int main(int argc, char** argv) {
    using sensor::bench::RatioOptions;
    // The string must match the baseline function's name, which the macro registers.
    return sensor::bench::run_with_ratios(argc, argv, RatioOptions::per_byte("BM_MemcpyBaseline"));
}
