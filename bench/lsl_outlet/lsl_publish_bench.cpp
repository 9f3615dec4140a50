// What publishing on LSL adds on the session's data thread per notification, beside what the
// data thread does there anyway. One notification of the pipeline benchmark's headbands: one
// EEG batch of 10 rows of 8 channels.
//   BM_ReadNotification     the baseline: the data thread reads the batch back from its wire form
//                           into a pooled batch (from_flatbuffers_pooled), as for every delivery
//   BM_PublishNotification  the LSL tap publishes it: one chunk with a time stamp per sample,
//                           against the tests' stand-in liblsl (which copies the chunk)
// kit_pipeline_bench --lsl measures the whole pipeline with and without LSL.
#include <dlfcn.h>

#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"
#include "kelvana/signal_batch.h"
#include "sensor/app/lsl_outlet/session_publisher.h"
#include "sensor/data_path/frame_pool/frame_pool.h"

namespace {

constexpr int kChannels = 8;
constexpr int kRows = 10;

sensor::SignalBatchPtr notification(int64_t first_index) {
    auto batch = std::make_shared<sensor::SignalBatch>();
    batch->_deviceMac = "C0:4B:10:00:00:01";
    batch->_deviceName = "Kelvana-H1";
    batch->_signalKind = sensor::SignalKind::NTF_EEG;
    batch->_sampleRate = 1000.0;
    batch->_channelCount = kChannels;
    batch->_packageSampleCount = kRows;
    batch->_channelSamples.resize(kChannels);
    for (int c = 0; c < kChannels; ++c)
        for (int64_t i = first_index; i < first_index + kRows; ++i) {
            sensor::Sample s;
            s._channelIndex = c;
            s._sampleIndex = i;
            s._rawData = i * 31 + c;
            s._data = 0.1 * double(s._rawData);
            s._absTimeStampInSec = 1700000000.0 + double(i) / 1000.0;
            batch->_channelSamples[size_t(c)].push_back(s);
        }
    return batch;
}

void BM_ReadNotification(benchmark::State& state) {
    const std::vector<uint8_t> wire = notification(0)->to_flatbuffers();
    sensor::FramePool pool;
    sensor::SignalBatch batch;
    for (auto _ : state) {
        sensor::SignalBatch::from_flatbuffers_pooled(wire, batch, &pool);
        benchmark::DoNotOptimize(batch._channelSamples.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PublishNotification(benchmark::State& state) {
    std::string error;
    auto library = sensor::lsl::LslLibrary::load(LSL_PUBLISH_BENCH_STUB, error);
    if (!library) {
        state.SkipWithError(error.c_str());
        return;
    }
    void* stub = ::dlopen(LSL_PUBLISH_BENCH_STUB, RTLD_NOW | RTLD_NOLOAD);
    if (auto record = stub ? reinterpret_cast<void (*)(int32_t)>(::dlsym(stub, "lsl_stub_record_data")) : nullptr)
        record(0);
    sensor::lsl::PublisherSetup setup;
    setup.library = library;
    setup.device_name = "Kelvana-H1";
    setup.mac = "C0:4B:10:00:00:01";
    auto publisher = sensor::lsl::SessionPublisher::open(std::move(setup), error);
    if (!publisher) {
        state.SkipWithError(error.c_str());
        return;
    }
    publisher->on_transfer(true);
    std::vector<sensor::SignalBatchPtr> batches{notification(0)};
    for (auto _ : state) publisher->on_batches(batches);
    state.SetItemsProcessed(state.iterations());
    publisher->close();
}

}  // namespace

BENCHMARK(BM_ReadNotification);
BENCHMARK(BM_PublishNotification);

int main(int argc, char** argv) {
    return sensor::bench::run_with_ratios(argc, argv,
                                          sensor::bench::RatioOptions::per_item("BM_ReadNotification", "notifications"));
}
