// Once stocked, the data path's cycle (cut batch serialised into a pooled buffer,
// read back into a pooled batch, everything given back) makes no allocation.
// This executable counts every operator new to show it (allocation_counter.h).
#include <gtest/gtest.h>

#include "sensor/data_path/frame_pool/frame_pool.h"
#include "tests/support/allocation_counter.h"

namespace {

using sensor::FramePool;
using sensor::SignalBatchPtr;

constexpr int kChannels = 8;
constexpr int kPerChannel = 25;

// One cut of the data path; true when the read-back batch holds what was cut.
bool cycle(FramePool& pool, int round) {
    SignalBatchPtr cut = pool.acquire_signal_batch();
    cut->_deviceMac = "AA:BB:CC:DD:EE:FF";  // longer than the short-string buffer
    cut->_deviceName = "Armband with a long name";
    cut->_sampleRate = 500.0;
    cut->_channelCount = kChannels;
    for (int c = 0; c < kChannels; ++c) {
        auto& channel = cut->_channelSamples.emplace_back(pool.acquire_channel());
        for (int i = 0; i < kPerChannel; ++i) {
            sensor::Sample s = pool.acquire_sample();
            s._channelIndex = c;
            s._sampleIndex = round * kPerChannel + i;
            s._rawData = -i;
            channel.push_back(s);
        }
    }
    std::vector<uint8_t> bytes = pool.acquire_flatbuffer();
    cut->to_flatbuffers(bytes);
    pool.release_signal_batch(std::move(cut));

    SignalBatchPtr back = pool.acquire_signal_batch();
    sensor::SignalBatch::from_flatbuffers_pooled(bytes, *back, &pool);
    pool.release_flatbuffer(std::move(bytes));
    const bool ok = back->_channelSamples.size() == kChannels &&
                    back->_channelSamples[kChannels - 1].size() == kPerChannel &&
                    back->_channelSamples[3][7]._sampleIndex == round * kPerChannel + 7 &&
                    back->_deviceMac == "AA:BB:CC:DD:EE:FF";
    pool.release_signal_batch(std::move(back));
    return ok;
}

TEST(FramePoolCycle, SteadyStateAllocatesNothing) {
    FramePool pool(32, 1024, 32, 8192);  // the data context's configuration
    // Warm-up: every idle batch once through both roles, the per-thread writer grown.
    const long start = allocation_counter::allocations();
    for (int round = 0; round < 40; ++round) ASSERT_TRUE(cycle(pool, round));
    const long before = allocation_counter::allocations();
    ASSERT_GT(before, start) << "the counter sees the warm-up's allocations";

    bool all_ok = true;
    for (int round = 40; round < 140; ++round) all_ok = cycle(pool, round) && all_ok;
    const long made = allocation_counter::allocations() - before;
    EXPECT_TRUE(all_ok);
    EXPECT_EQ(made, 0) << "allocations in 100 steady-state cycles";
}

}  // namespace
