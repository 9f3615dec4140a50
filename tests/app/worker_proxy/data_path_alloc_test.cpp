// Once warm, a "signal_batch" message costs the application's side no allocation from the bytes
// off the data socket to the batches read back: the reader cuts and keeps the frame, the result
// loop routes it, and the batches are read from the bytes into pooled batches. This executable
// counts every operator new to show it (allocation_counter.h).
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "sensor/data_path/frame_pool/frame_pool.h"
#include "sensor/app/worker_proxy/device_message.h"
#include "sensor/app/worker_proxy/proxy_core.h"
#include "sensor/channel/worker_queues/batch_frame.h"
#include "sensor/channel/worker_queues/batch_wire.h"
#include "sensor/channel/worker_queues/frame_buffers.h"
#include "sensor/channel/worker_queues/socket_queue.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/batch_fixtures.h"
#include "tests/support/owner_driven_reader.h"

namespace sensor {
namespace {

TEST(DataPathAllocations, AWarmBatchMessageAllocatesNothingFromSocketBytesToBatches) {
    const auto reader = testing::owner_driven_batch_reader();
    ASSERT_TRUE(reader);

    // Two devices' EEG-sized messages and a companion, as one read brings them.
    const std::vector<SignalBatchPtr> eeg{
        std::make_shared<SignalBatch>(batch_fixtures::configured_batch({25, 25, 25, 25, 25, 25, 25, 25}))};
    const std::vector<SignalBatchPtr> companion{std::make_shared<SignalBatch>(batch_fixtures::configured_batch({5}))};
    std::vector<std::uint8_t> stream;
    for (const char* mac : {"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02"}) {
        append_batches_frame(stream, "signal_batch", mac, eeg);
        append_batches_frame(stream, "signal_batch", mac, companion);
    }

    FramePool pool(32, 1024, 32, 8192);  // a session's data thread's pool
    std::vector<SignalBatchPtr> batches;
    std::vector<BatchFrame> handed_on;  // the session's side: what the run's owner took over
    long samples_read = 0;
    auto core = std::make_shared<proxy_detail::ProxyCore>(WorkerProxy::Options{});
    core->on_device_data.set([&](std::span<DeviceMessage> run) {
        for (auto& item : run) {
            ASSERT_TRUE(item.device_mac && item.msg.frame);
            handed_on.push_back(std::move(item.msg.frame));
        }
    });
    std::vector<ChannelMessage> taken;
    const auto cycle = [&] {
        reader->take_in_received(stream, false);
        taken.clear();
        reader->take_many(taken, 2000);
        core->route_data(taken);
        for (auto& frame : handed_on) {
            batches_from_frame(frame.body(), pool, batches);
            for (auto& batch : batches) {
                samples_read += static_cast<long>(batch->channelSamples().at(0).size());
                pool.release_signal_batch(std::move(batch));
            }
            batches.clear();
        }
        handed_on.clear();
    };

    const long start = allocation_counter::allocations();
    for (int i = 0; i < 50; ++i) cycle();
    const long before = allocation_counter::allocations();
    ASSERT_GT(before, start) << "the counter sees the warm-up's allocations";
    ASSERT_EQ(samples_read, 50L * 2 * (25 + 5));

    for (int i = 0; i < 200; ++i) cycle();
    EXPECT_EQ(allocation_counter::allocations() - before, 0) << "allocations in 200 warm cycles of 4 messages";
    EXPECT_EQ(samples_read, 250L * 2 * (25 + 5));
}

}  // namespace
}  // namespace sensor
