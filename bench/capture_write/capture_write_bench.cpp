// Records per second through BinRecordWriter (framing, mutex, buffered append, flush
// requests served by its flusher) against a memcpy of the same framed bytes into a
// buffer (the baseline). The file goes to the system temporary directory. WriterHandedOver
// adds the worker's hand-over of the records (hand_over_written_records) after every 1, 8 or
// 64 records, as a publish of batches does: after every one it is a system call a record.
#include "sensor/capture/capture_writer/bin_record_writer.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace cw = sensor::capture_writer;

std::vector<std::uint8_t> notification(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return v;
}

// One file per process, so that two runs on one machine do not write the same file.
std::string bench_path() {
    return (std::filesystem::temp_directory_path() / ("kelvana_capture_bench_" + std::to_string(::getpid()) + ".bin"))
        .string();
}

void BM_MemcpyBaseline(benchmark::State& state) {
    const auto src = notification(std::size_t(state.range(0)));
    const std::size_t framed = cw::HEADER_SIZE + src.size();
    std::vector<std::uint8_t> dst(framed * 1024);
    std::size_t at = 0;
    for (auto _ : state) {
        std::memset(dst.data() + at, 0x02, cw::HEADER_SIZE);
        std::memcpy(dst.data() + at + cw::HEADER_SIZE, src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        at = at + framed >= dst.size() ? 0 : at + framed;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_WriterRecords(benchmark::State& state) {
    const auto src = notification(std::size_t(state.range(0)));
    const auto path = bench_path();
    {
        cw::BinRecordWriter writer(path);
        for (auto _ : state) benchmark::DoNotOptimize(writer.write_data(src));
        writer.close();
    }
    std::filesystem::remove(path);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_WriterPreciseRecords(benchmark::State& state) {
    const auto src = notification(std::size_t(state.range(0)));
    const auto path = bench_path();
    {
        cw::BinRecordWriter writer(path);
        std::uint64_t perf = 0;
        for (auto _ : state)
            benchmark::DoNotOptimize(writer.write_record(cw::BIN_RECORD_DATA, src, 1000, ++perf));
        writer.close();
    }
    std::filesystem::remove(path);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// Records handed over after every `Per` of them.
template <int Per>
void BM_WriterHandedOver(benchmark::State& state) {
    const auto src = notification(std::size_t(state.range(0)));
    const auto path = bench_path();
    {
        cw::BinRecordWriter writer(path);
        std::int64_t written = 0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(writer.write_data(src));
            if (++written % Per == 0) cw::hand_over_written_records();
        }
        writer.close();
    }
    std::filesystem::remove(path);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_MemcpyBaseline)->Arg(20)->Arg(240);
BENCHMARK(BM_WriterRecords)->Arg(20)->Arg(240);
BENCHMARK(BM_WriterPreciseRecords)->Arg(240);
BENCHMARK_TEMPLATE(BM_WriterHandedOver, 1)->Arg(240);
BENCHMARK_TEMPLATE(BM_WriterHandedOver, 8)->Arg(240);
BENCHMARK_TEMPLATE(BM_WriterHandedOver, 64)->Arg(240);

}  // namespace

int main(int argc, char** argv) {
    using sensor::bench::RatioOptions;
    return sensor::bench::run_with_ratios(argc, argv, RatioOptions::per_item("BM_MemcpyBaseline", "records"));
}
