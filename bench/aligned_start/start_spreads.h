#pragma once
// What the aligned-start benchmarks report: per round the spreads (largest minus smallest)
// of the moments the start writes were released, of the first packets' arrivals and of the
// first-packet delays; over the rounds their 50th and 99th percentiles, as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/ratio_reporter.h"

namespace sensor::bench {

struct StartSpreads {
    double release_us, arrival_us, delay_ms;
};

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return values[at];
}

// Runs `round()` (giving StartSpreads) once per iteration and sets the percentile counters.
template <typename Round>
void report_start_rounds(benchmark::State& state, Round round) {
    std::vector<double> release, arrival, delay;
    for (auto _ : state) {
        const StartSpreads s = round();
        release.push_back(s.release_us);
        arrival.push_back(s.arrival_us);
        delay.push_back(s.delay_ms);
    }
    state.SetItemsProcessed(state.iterations());
    for (auto [name, values] : {std::pair{"release_us", &release}, {"arrival_us", &arrival}, {"delay_ms", &delay}}) {
        state.counters[std::string(name) + "_p50"] = percentile(*values, 0.50);
        state.counters[std::string(name) + "_p99"] = percentile(*values, 0.99);
    }
}

inline RatioOptions& show_start_spreads(RatioOptions& options) {
    for (const char* c : {"release_us_p50", "release_us_p99", "arrival_us_p50", "arrival_us_p99", "delay_ms_p50",
                          "delay_ms_p99"})
        options.show(c);
    return options;
}

}  // namespace sensor::bench
