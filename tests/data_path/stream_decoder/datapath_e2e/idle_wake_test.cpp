// An idle consumer wakes when a notification is put on its raw queue: the package reaches
// the data callback without waiting out the idle pause. A consumer that is never idle still
// lets the rest of its loop run.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "sensor/base/common_tools/async_doorbell.h"
#include "tests/data_path/stream_decoder/decoding/datapath_fixture.h"

namespace sensor::test {
namespace {
using namespace std::chrono_literals;

constexpr int kChannels = 8, kRows = 10;

// 24-bit samples, 8 channels, 10 rows, 2-byte index.
Bytes eeg_package(int index, uint8_t value) {
    Bytes p = package(SignalKind::NTF_EEG, index, 2);
    for (int v = 0; v < kRows * kChannels; ++v) p.insert(p.end(), {0, 0, value});
    return p;
}

TEST(ConsumerIdleWake, NotificationPutOnTheRawQueueEndsTheIdlePause) {
    DataCtxClock clock;
    std::promise<void> pausing;
    std::atomic<bool> paused_once{false};
    // The pause never ends on its own: only the queue's doorbell can end it.
    clock.idle_wait = [&](AsyncDoorbell& arrivals, double) {
        if (!paused_once.exchange(true)) pausing.set_value();
        return arrivals.wait(std::chrono::hours(1));
    };
    auto ctx = DeviceSessionDataCtx::create(nullptr, unique_mac(), std::make_shared<RawQueue>(), {}, std::move(clock));
    ctx->set_slot(SIGNAL_KIND_EEG, make_slot(ctx->deviceMac, SlotSpec{.bits = 24, .is_signed = true, .channels = kChannels,
                                                                      .mask = 0xFF, .package_samples = kRows,
                                                                      .min_samples = kRows, .index_length = 2}));
    ctx->_is_data_transfering.store(true);

    std::promise<int64_t> first_index;
    std::atomic<bool> delivered{false};
    DataCallback on_data = [&](const std::vector<SignalBatchPtr>& batches) {
        if (batches.empty() || batches[0]->_channelSamples.at(0).empty() || delivered.exchange(true)) return;
        first_index.set_value(batches[0]->_channelSamples[0][0].sampleIndex());
    };
    asio::io_context io;
    auto consumer = asio::co_spawn(io, ctx->_process_data(std::make_shared<ParsedQueue>(100), on_data, {}),
                                   asio::use_future);
    std::thread loop([&] { io.run(); });

    pausing.get_future().wait();  // the consumer found nothing and pauses
    ctx->_rawDataBuffer->try_put(eeg_package(0, 42));
    ctx->_rawDataBuffer->try_put(eeg_package(1, 43));
    auto value = first_index.get_future();
    // A guard against a hang only; without the wake-up the package waits an hour.
    const bool arrived = value.wait_for(60s) == std::future_status::ready;

    ctx->_is_running.store(false);
    ctx->_rawDataBuffer->try_put(eeg_package(2, 44));  // rings the pause to its end
    if (!arrived) io.stop();
    loop.join();
    ctx->close();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(value.get(), 0);  // the first package's first row
}

// Every delivery puts the next package on the raw queue, so the consumer always has work: a
// task posted to its loop (a device command) must still run while the stream goes on.
TEST(ConsumerIdleWake, AConsumerThatIsNeverIdleStillLetsItsLoopRunOtherWork) {
    DataCtxClock clock;
    clock.idle_wait = [](AsyncDoorbell& arrivals, double) { return arrivals.wait(std::chrono::hours(1)); };
    auto ctx = DeviceSessionDataCtx::create(nullptr, unique_mac(), std::make_shared<RawQueue>(), {}, std::move(clock));
    ctx->set_slot(SIGNAL_KIND_EEG, make_slot(ctx->deviceMac, SlotSpec{.bits = 24, .is_signed = true, .channels = kChannels,
                                                                      .mask = 0xFF, .package_samples = kRows,
                                                                      .min_samples = kRows, .index_length = 2}));
    ctx->_is_data_transfering.store(true);

    std::atomic<int> next{1}, delivered_after_task{0};
    std::atomic<bool> task_ran{false};
    DataCallback on_data = [&](const std::vector<SignalBatchPtr>&) {
        if (task_ran.load()) ++delivered_after_task;
        ctx->_rawDataBuffer->try_put(eeg_package(next++ % 65536, 7));
    };
    asio::io_context io;
    auto consumer = asio::co_spawn(io, ctx->_process_data(std::make_shared<ParsedQueue>(100), on_data, {}),
                                   asio::use_future);
    std::thread loop([&] { io.run(); });
    ctx->_rawDataBuffer->try_put(eeg_package(0, 7));
    while (next.load() < 20) std::this_thread::yield();  // the stream feeds itself
    std::promise<void> ran;
    asio::post(io, [&] {
        task_ran = true;
        ran.set_value();
    });
    // A guard against a hang only: a consumer that never yields keeps the task out for good.
    const bool task_done = ran.get_future().wait_for(60s) == std::future_status::ready;
    while (task_done && delivered_after_task.load() < 3) std::this_thread::yield();  // and the stream goes on

    ctx->_is_running.store(false);
    if (!task_done) io.stop();
    loop.join();
    ctx->close();
    EXPECT_TRUE(task_done);
}

}  // namespace
}  // namespace sensor::test
