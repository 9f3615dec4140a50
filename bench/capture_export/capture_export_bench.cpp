// Capture-to-CSV conversion of a long capture of a full-rate 8-channel EEG stream
// (1000 Hz, 24-bit samples, ten rows per package, 100 notifications a second, one
// batch per package: a raw row and a parsed row per notification), in rows per
// wall-clock second, against writing the same number of bytes to a file with one
// buffered write (the baseline; its rate is counted in the same rows). Every case,
// the baseline too, prints its wall and CPU time per run (the process's CPU, every
// thread), wall time as a multiple of CPU time (1.0: nothing waits; the baseline's own
// multiple, shown on every line, is what the file system and the machine's load add)
// and rows per wall-clock second; then the time the converting thread waited runnable
// for a core (runq_ms, from /proc/thread-self/schedstat), and the multiple and the rate
// with that wait taken out of the wall time: the figures of a machine with a core free.
//   Convert           the conversion as shipped: reading, rows, decoding, writing
//   ConvertSerialised the same, with the decoded batches serialised and read back as
//                     they are on a live stream's result queue (the hand-over the
//                     conversion skips)
//   RowsOnly          the same capture without its configuration record: raw rows
//                     only, nothing decoded (what the rows cost without the decoder)
// Run on demand: build/release/bench/capture_export/capture_export_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/support/ratio_reporter.h"
#include "sensor/capture/capture_export/capture_to_csv.h"
#include "tests/support/capture_builder.h"

namespace {

namespace ce = sensor::capture_export;
namespace fs = std::filesystem;

constexpr int kSeconds = 600;  // ten minutes of streaming
constexpr int kPackagesPerSecond = 100;
constexpr int kChannels = 8;
constexpr int kRows = 10;

fs::path scratch(const std::string& name) {
    return fs::temp_directory_path() / ("kelvana_export_bench_" + std::to_string(::getpid()) + "_" + name);
}

capture_fixture::Bytes eeg_package(std::uint32_t index) {
    capture_fixture::Bytes p{0x10, std::uint8_t(index), std::uint8_t(index >> 8)};
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kChannels; ++c) {
            const std::uint32_t u = 8388608u + ((index * 131u + std::uint32_t(r * 17 + c)) & 0x7FF) - 1000u;
            p.insert(p.end(), {std::uint8_t(u >> 16), std::uint8_t(u >> 8), std::uint8_t(u)});
        }
    return p;
}

struct Capture {
    std::string path;
    std::uint64_t rows = 0;
    std::uint64_t csv_bytes = 0;
};

Capture make_capture(bool with_config, const std::string& name) {
        capture_fixture::SlotConfig eeg;
        eeg.sample_rate = 1000.0;
        eeg.channel_count = kChannels;
        eeg.channel_mask = 0xFF;
        eeg.package_sample_count = kRows;
        eeg.min_package_sample_count = kRows;
        eeg.resolution_bits = 24;
        eeg.resolution_signed = 1;
        eeg.k = 0.02235174179077148;
        capture_fixture::CaptureBuilder b;
        const std::uint64_t t0 = 1700000000000;
        b.header(t0);
        if (with_config) b.config(t0, capture_fixture::replay_config("AA:BB:CC:DD:EE:01", {eeg}));
        b.event(t0, "stream_start");
        const int packages = kSeconds * kPackagesPerSecond;
        for (int i = 0; i < packages; ++i) b.data(t0 + std::uint64_t(i) * 10, eeg_package(std::uint32_t(i)));
        Capture out;
        out.path = scratch(name).string();
        b.write(out.path);
        // One conversion to learn the output's size and row count.
        const auto csv = scratch("probe.csv").string();
        out.rows = std::uint64_t(ce::capture_export(out.path, csv).rows_written);
        out.csv_bytes = fs::file_size(csv);
        fs::remove(csv);
        return out;
}

std::vector<std::string> made;  // removed at the end

const Capture& capture() {
    static const Capture c = [] {
        made.push_back(scratch("capture.bin").string());
        return make_capture(true, "capture.bin");
    }();
    return c;
}

const Capture& capture_without_config() {
    static const Capture c = [] {
        made.push_back(scratch("raw_only.bin").string());
        return make_capture(false, "raw_only.bin");
    }();
    return c;
}

// Seconds this thread has waited runnable for a core (the scheduler's run-queue delay):
// on a loaded machine the part of the wall time that is the machine's, not the work's.
double run_queue_seconds() {
    std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
    unsigned long long on_cpu = 0, waiting = 0;
    if (f) {
        if (std::fscanf(f, "%llu %llu", &on_cpu, &waiting) != 2) waiting = 0;
        std::fclose(f);
    }
    return double(waiting) / 1e9;
}

double process_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The baseline's wall-to-CPU multiple, shown beside each case's: on a loaded machine
// both grow, as the process waits for a core.
double baseline_wall_x_cpu = 0;

// Times each run by the wall clock (the rate is rows per wall-clock second) and by
// the process's CPU clock, and reports both as counters.
template <typename Run>
void timed_runs(benchmark::State& state, const Capture& c, Run&& run) {
    double wall = 0, cpu = 0, queued = 0;
    for (auto _ : state) {
        const auto wall_start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_seconds();
        const double queued_start = run_queue_seconds();
        run();
        queued += run_queue_seconds() - queued_start;
        cpu += process_cpu_seconds() - cpu_start;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    }
    const double runs = double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(c.rows));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.csv_bytes));
    state.counters["wall_ms"] = wall / runs * 1e3;
    state.counters["cpu_ms"] = cpu / runs * 1e3;
    state.counters["wall_x_cpu"] = cpu > 0 ? wall / cpu : 0;
    state.counters["Mrows_per_wall_s"] = wall > 0 ? runs * double(c.rows) / wall / 1e6 : 0;
    state.counters["base_wall_x_cpu"] = baseline_wall_x_cpu;
    // The same without the run-queue delay: what a machine with a free core would show.
    state.counters["runq_ms"] = queued / runs * 1e3;
    state.counters["unqueued_wall_x_cpu"] = cpu > 0 ? (wall - queued) / cpu : 0;
    state.counters["unqueued_Mrows_per_s"] = wall > queued ? runs * double(c.rows) / (wall - queued) / 1e6 : 0;
}

void BM_WriteSameBytes(benchmark::State& state) {
    const Capture& c = capture();
    const std::string bytes(c.csv_bytes, 'x');
    const auto out = scratch("baseline.csv").string();
    timed_runs(state, c, [&] {
        std::FILE* f = std::fopen(out.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    });
    fs::remove(out);
    baseline_wall_x_cpu = state.counters["wall_x_cpu"];
}

void run_conversions(benchmark::State& state, const ce::ExportOptions& options, const Capture& c = capture()) {
    const auto out = scratch("out.csv").string();
    timed_runs(state, c, [&] { benchmark::DoNotOptimize(ce::capture_export(c.path, out, options)); });
    fs::remove(out);
}

void BM_Convert(benchmark::State& state) { run_conversions(state, ce::ExportOptions{}); }

void BM_ConvertSerialised(benchmark::State& state) {
    ce::ExportOptions options;
    options.serialise_batches = true;
    run_conversions(state, options);
}

void BM_RowsOnly(benchmark::State& state) { run_conversions(state, ce::ExportOptions{}, capture_without_config()); }

BENCHMARK(BM_WriteSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Convert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertSerialised)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RowsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    using sensor::bench::RatioOptions;
    auto options = RatioOptions::per_item("BM_WriteSameBytes", "rows");
    for (const char* counter : {"wall_ms", "cpu_ms", "wall_x_cpu", "base_wall_x_cpu", "Mrows_per_wall_s", "runq_ms",
                                "unqueued_wall_x_cpu", "unqueued_Mrows_per_s"})
        options.show(counter);
    const int rc = sensor::bench::run_with_ratios(argc, argv, options);
    std::error_code ec;
    for (const auto& p : made) fs::remove(p, ec);
    return rc;
}
