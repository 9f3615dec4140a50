// Serialising a batch and reading it back into a pooled batch, per sample, against
// a memcpy of the same serialised bytes measured in the same run. Run on demand:
//   build/<config>/bench/batch_serialise/batch_serialise_bench
// After the usual table it prints each case's throughput as a fraction of memcpy's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "sensor/data_path/frame_pool/frame_pool.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/signal_batch/schema_fit.h"

namespace {

using sensor::FramePool;
using sensor::SignalBatch;

// The data context's pool configuration.
FramePool data_context_pool() { return FramePool(32, 1024, 32, 8192); }

SignalBatch cut_batch(int channels, int per_channel) {
    SignalBatch b;
    b._deviceMac = "AA:BB:CC:DD:EE:FF";
    b._deviceName = "Band";
    b._sampleRate = 500.0;
    b._channelCount = channels;
    b._minPackageSampleCount = per_channel;
    b._lostPackageCount = 3;
    for (int c = 0; c < channels; ++c) {
        auto& ch = b._channelSamples.emplace_back();
        for (int i = 0; i < per_channel; ++i) {
            sensor::Sample s;
            s._channelIndex = c;
            s._sampleIndex = 100000 + i;
            s._rawData = (i * 7919 + c) % 8388608 - 4194304;
            s._data = s._rawData * 0.02235;
            s._absTimeStampInSec = 1700000000.0 + (100000 + i) / 500.0;
            ch.push_back(s);
        }
    }
    return b;
}

int64_t samples_of(const benchmark::State& state) { return state.range(0) * state.range(1); }

void BM_MemcpyBaseline(benchmark::State& state) {
    const auto src = cut_batch(int(state.range(0)), int(state.range(1))).to_flatbuffers();
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * samples_of(state));
    state.SetBytesProcessed(state.iterations() * int64_t(src.size()));
}

void BM_Serialise(benchmark::State& state) {
    FramePool pool = data_context_pool();
    const SignalBatch batch = cut_batch(int(state.range(0)), int(state.range(1)));
    std::vector<uint8_t> out = pool.acquire_flatbuffer();
    for (auto _ : state) {
        batch.to_flatbuffers(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * samples_of(state));
    state.SetBytesProcessed(state.iterations() * int64_t(out.size()));
}

void BM_PooledReadBack(benchmark::State& state) {
    FramePool pool = data_context_pool();
    const auto bytes = cut_batch(int(state.range(0)), int(state.range(1))).to_flatbuffers();
    for (auto _ : state) {
        auto batch = pool.acquire_signal_batch();
        SignalBatch::from_flatbuffers_pooled(bytes, *batch, &pool);
        benchmark::DoNotOptimize(batch->_channelSamples.data());
        pool.release_signal_batch(std::move(batch));
    }
    state.SetItemsProcessed(state.iterations() * samples_of(state));
    state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}

// The hand-over as the data context runs it: serialise into a pooled buffer,
// read back into a pooled batch, recycle both.
void BM_SerialiseAndReadBack(benchmark::State& state) {
    FramePool pool = data_context_pool();
    const SignalBatch batch = cut_batch(int(state.range(0)), int(state.range(1)));
    size_t size = 0;
    for (auto _ : state) {
        std::vector<uint8_t> bytes = pool.acquire_flatbuffer();
        batch.to_flatbuffers(bytes);
        size = bytes.size();
        auto back = pool.acquire_signal_batch();
        SignalBatch::from_flatbuffers_pooled(bytes, *back, &pool);
        benchmark::DoNotOptimize(back->_channelSamples.data());
        pool.release_flatbuffer(std::move(bytes));
        pool.release_signal_batch(std::move(back));
    }
    state.SetItemsProcessed(state.iterations() * samples_of(state));
    state.SetBytesProcessed(state.iterations() * int64_t(size));
}

// What the offline conversion does in place of the hand-over: the batch given the
// values it would have after it (fitted once; fitting again costs the same walk).
void BM_FitToSchema(benchmark::State& state) {
    SignalBatch batch = cut_batch(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        sensor::fit_to_schema(batch);
        benchmark::DoNotOptimize(batch._channelSamples.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * samples_of(state));
}

// channels x samples per channel: an EEG cut, a long cut, one wide IMU-like channel.
void Shapes(benchmark::internal::Benchmark* b) {
    b->Args({8, 25})->Args({8, 250})->Args({1, 1000});
}

BENCHMARK(BM_MemcpyBaseline)->Apply(Shapes);
BENCHMARK(BM_Serialise)->Apply(Shapes);
BENCHMARK(BM_PooledReadBack)->Apply(Shapes);
BENCHMARK(BM_SerialiseAndReadBack)->Apply(Shapes);
BENCHMARK(BM_FitToSchema)->Apply(Shapes);

}  // namespace

int main(int argc, char** argv) {
    using sensor::bench::RatioOptions;
    return sensor::bench::run_with_ratios(argc, argv, RatioOptions::per_item("BM_MemcpyBaseline", "samples"));
}
