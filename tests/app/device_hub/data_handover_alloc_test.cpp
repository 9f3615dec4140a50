// Once warm, handing a run of "signal_batch" messages from the result loop to the sessions'
// data threads allocates nothing: the bytes off the data socket are cut and kept by the
// reader, the proxy routes them, the hub splits the run by session, each session hands its
// share to its data thread, and the batches are read back for the data callback. This
// executable counts every operator new (allocation_counter.h), on every thread.
#include <atomic>
#include <chrono>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sensor/app/worker_proxy/device_message.h"
#include "sensor/app/worker_proxy/proxy_core.h"
#include "sensor/channel/worker_queues/batch_frame.h"
#include "sensor/channel/worker_queues/batch_wire.h"
#include "sensor/channel/worker_queues/frame_buffers.h"
#include "sensor/channel/worker_queues/socket_queue.h"
#include "tests/app/device_hub/hub_test_support.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/batch_fixtures.h"
#include "tests/support/owner_driven_reader.h"

namespace sensor::testing {
namespace {

// Waits for the data threads without allocating (the counter would see a helper's).
template <typename Pred>
bool spin_until(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    while (!done())
        if (std::chrono::steady_clock::now() > deadline) return false;
        else std::this_thread::yield();
    return true;
}

// The session's data thread has put its last run's task back among the spares.
bool run_task_back(const DeviceSessionPtr& session) {
    auto& core = device_session::SessionAccess::core(*session);
    std::lock_guard lock(core._data_run_tasks_mutex);
    return !core._idle_data_run_tasks.empty();
}

TEST(DataPathAllocations, AWarmRunHandedToTheSessionsDataThreadsAllocatesNothing) {
    std::atomic<long> samples_delivered{0};  // outlives the hub, whose data threads add to it
    HubFixture f;
    const std::vector<std::string> macs{"AA:00:00:00:00:0A", "AA:00:00:00:00:0B", "AA:00:00:00:00:0C"};
    std::vector<DeviceSessionPtr> sessions;
    for (const auto& mac : macs) {
        auto s = f.ready_session(mac);
        device_session::SessionAccess::core(*s)._is_data_transfering.store(true);
        s->setOnDataCallback([&samples_delivered](DeviceSession&, const std::vector<SignalBatchPtr>& batches) {
            for (const auto& batch : batches) samples_delivered += static_cast<long>(batch->channelSamples().at(0).size());
        });
        sessions.push_back(s);
    }

    const auto reader = owner_driven_batch_reader();
    ASSERT_TRUE(reader);

    // One read: each device's EEG-sized message and its companion, the devices interleaved,
    // and a message for a device nobody registered.
    const std::vector<SignalBatchPtr> eeg{
        std::make_shared<SignalBatch>(batch_fixtures::configured_batch({25, 25, 25, 25, 25, 25, 25, 25}))};
    const std::vector<SignalBatchPtr> companion{std::make_shared<SignalBatch>(batch_fixtures::configured_batch({5}))};
    std::vector<std::uint8_t> stream;
    for (const auto& mac : macs) append_batches_frame(stream, "signal_batch", mac, eeg);
    append_batches_frame(stream, "signal_batch", "AA:00:00:00:00:FF", eeg);
    for (const auto& mac : macs) append_batches_frame(stream, "signal_batch", mac, companion);
    const long per_cycle = static_cast<long>(macs.size()) * (25 + 5);

    auto proxy = std::make_shared<proxy_detail::ProxyCore>(WorkerProxy::Options{});
    const auto to_hub = f.port->handlers().on_device_data;
    ASSERT_TRUE(to_hub);
    proxy->on_device_data.set([&to_hub](std::span<DeviceMessage> run) { to_hub(run); });
    std::vector<ChannelMessage> taken;
    long cycles = 0;
    const auto cycle = [&] {
        reader->take_in_received(stream, false);
        taken.clear();
        reader->take_many(taken, 2000);
        proxy->route_data(taken);
        ++cycles;
        // One run in flight at a time: the next read finds the spares back. (Runs that overlap
        // take a spare each, as many as ever overlapped, and allocate no more once warm.)
        return spin_until([&] { return samples_delivered.load() >= cycles * per_cycle; }) &&
               spin_until([&] {
                   for (const auto& s : sessions)
                       if (!run_task_back(s)) return false;
                   return true;
               });
    };

    const long start = allocation_counter::allocations();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(cycle());
    const long before = allocation_counter::allocations();
    ASSERT_GT(before, start) << "the counter sees the warm-up's allocations";

    for (int i = 0; i < 200; ++i) ASSERT_TRUE(cycle());
    EXPECT_EQ(allocation_counter::allocations() - before, 0) << "allocations in 200 warm runs of 7 messages";
    EXPECT_EQ(samples_delivered.load(), 250 * per_cycle);
}

}  // namespace
}  // namespace sensor::testing
