// Who consumes a context: notifications put from an event loop are decoded on that loop at
// the end of its turn while the routine idles, together, without waking the routine; a turn
// that brings more devices than it steps wakes the others' routines; and a second routine of
// one context starts only once the first has ended.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "sensor/base/common_tools/async_doorbell.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/data_path/vorlix/protocol.h"
#include "tests/data_path/stream_decoder/decoding/datapath_fixture.h"

namespace sensor::test {
namespace {
using namespace std::chrono_literals;

constexpr int kChannels = 8, kRows = 10;
constexpr auto kHangGuard = 60s;  // a guard against a hang only

Bytes eeg_package(int index) {
    Bytes p = package(SignalKind::NTF_EEG, index, 2);
    for (int v = 0; v < kRows * kChannels; ++v) p.insert(p.end(), {0, 0, 1});
    return p;
}

// What the data callbacks and delivery runs saw, and on which threads.
struct Deliveries {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread::id> threads;  // one per data callback
    std::vector<int64_t> first_indexes;     // of each callback's first batch
    int runs = 0;

    DataCallback callback() {
        return [this](const std::vector<SignalBatchPtr>& batches) {
            std::lock_guard lock(mutex);
            threads.push_back(std::this_thread::get_id());
            if (!batches.empty() && !batches[0]->_channelSamples.at(0).empty())
                first_indexes.push_back(batches[0]->_channelSamples[0][0].sampleIndex());
            changed.notify_all();
        };
    }
    std::function<void()> run_end() {
        return [this] {
            std::lock_guard lock(mutex);
            ++runs;
            changed.notify_all();
        };
    }
    bool wait_for(size_t count, int run_count = 0) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kHangGuard, [&] { return threads.size() >= count && runs >= run_count; });
    }
};

std::shared_ptr<DeviceSessionDataCtx> eeg_context(DataCtxClock clock) {
    auto ctx = DeviceSessionDataCtx::create(nullptr, unique_mac(), std::make_shared<RawQueue>(), {}, std::move(clock));
    ctx->set_slot(SIGNAL_KIND_EEG, make_slot(ctx->deviceMac, SlotSpec{.bits = 24, .is_signed = true, .channels = kChannels,
                                                                      .mask = 0xFF, .package_samples = kRows,
                                                                      .min_samples = kRows, .index_length = 2}));
    ctx->_is_data_transfering.store(true);
    return ctx;
}

// A clock whose idle pause ends only at the raw queue's doorbell, and which marks that the
// routine has paused.
DataCtxClock pause_marking_clock(std::atomic<bool>& paused) {
    DataCtxClock clock;
    clock.idle_wait = [&paused](AsyncDoorbell& arrivals, double) {
        paused.store(true);
        return arrivals.wait(std::chrono::hours(1));
    };
    return clock;
}

TEST(ConsumerTurns, NotificationsPutOnAnEventLoopAreDecodedThereTogetherWhileTheRoutineIdles) {
    std::atomic<int> pauses{0};
    std::promise<void> first_pause;
    DataCtxClock clock;
    clock.idle_wait = [&](AsyncDoorbell& arrivals, double) {
        if (pauses.fetch_add(1) == 0) first_pause.set_value();
        return arrivals.wait(std::chrono::hours(1));
    };
    auto ctx = eeg_context(std::move(clock));
    Deliveries seen;
    std::atomic<bool> may_step{true};
    ConsumerOptions options{.on_delivery_run_end = seen.run_end(), .may_step_on_producer_turn = [&] { return may_step.load(); }};

    asio::io_context io;
    auto routine = asio::co_spawn(io, ctx->_process_data(std::make_shared<ParsedQueue>(100), seen.callback(), {}, options),
                                  asio::use_future);
    std::thread routine_thread([&] { io.run(); });
    first_pause.get_future().wait();

    auto producer = EventLoop::create("producer");
    auto producer_thread = start_loop_thread(producer, "producer");
    const auto producer_id = producer->submit([] { return std::this_thread::get_id(); }).get(kHangGuard);

    // One turn puts two notifications: one step decodes both and delivers them in one run,
    // on the producer's thread; the routine never wakes.
    producer->post([&] {
        ctx->_rawDataBuffer->try_put(eeg_package(0));
        ctx->_rawDataBuffer->try_put(eeg_package(1));
    });
    ASSERT_TRUE(seen.wait_for(2, 1));
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.threads, (std::vector<std::thread::id>{producer_id, producer_id}));
        EXPECT_EQ(seen.runs, 1);
    }
    EXPECT_EQ(pauses.load(), 1);

    // Refused a step (a publisher over its limit), the producer wakes the routine instead.
    may_step = false;
    producer->post([&] { ctx->_rawDataBuffer->try_put(eeg_package(2)); });
    ASSERT_TRUE(seen.wait_for(3, 2));
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.threads.back(), routine_thread.get_id());
    }

    ctx->close();  // ends the idle routine: its pause has no time limit
    EXPECT_EQ(routine.wait_for(kHangGuard), std::future_status::ready);
    routine_thread.join();
    producer->stop();
    producer_thread.join_for(kHangGuard);
}

// Devices whose routines all run on one loop of their own, apart from the producer's, each
// counting the times it pauses idle; and the producer's loop. `adjust` may add to a device's
// routine options.
struct DevicesOnOneRoutineLoop {
    explicit DevicesOnOneRoutineLoop(int devices, std::function<void(int, ConsumerOptions&)> adjust = {})
        : pauses(devices, 0), seen(devices) {
        for (int device = 0; device < devices; ++device) {
            DataCtxClock clock;
            clock.idle_wait = [this, device](AsyncDoorbell& arrivals, double) {
                {
                    std::lock_guard lock(pause_mutex);
                    ++pauses[device];
                }
                paused.notify_all();
                return arrivals.wait(std::chrono::hours(1));
            };
            ctxs.push_back(eeg_context(std::move(clock)));
        }
        for (int device = 0; device < devices; ++device) {
            ConsumerOptions options;
            options.may_step_on_producer_turn = [] { return true; };
            if (adjust) adjust(device, options);
            routines.push_back(asio::co_spawn(io,
                                              ctxs[device]->_process_data(std::make_shared<ParsedQueue>(100),
                                                                          seen[device].callback(), {}, options),
                                              asio::use_future));
        }
        routine_thread = std::thread([this] { io.run(); });
    }
    // Waits until every device has paused at least `times` times.
    bool all_paused() {
        return paused_until([&] { return std::ranges::all_of(pauses, [](int n) { return n > 0; }); });
    }
    bool device_paused(int device, int times) { return paused_until([&] { return pauses[device] >= times; }); }
    int pause_count(int device) {
        std::lock_guard lock(pause_mutex);
        return pauses[device];
    }
    // Returns once what the routines' loop was given before has run (a group's step included).
    void routine_loop_caught_up() {
        std::promise<void> reached;
        asio::post(io, [&] { reached.set_value(); });
        ASSERT_EQ(reached.get_future().wait_for(kHangGuard), std::future_status::ready);
    }
    std::thread::id start_producer() {
        producer = EventLoop::create("producer");
        producer_thread = start_loop_thread(producer, "producer");
        return producer->submit([] { return std::this_thread::get_id(); }).get(kHangGuard);
    }
    void close() {
        for (auto& ctx : ctxs) ctx->close();
        for (auto& routine : routines) EXPECT_EQ(routine.wait_for(kHangGuard), std::future_status::ready);
        routine_thread.join();
        producer->stop();
        producer_thread.join_for(kHangGuard);
    }

    std::mutex pause_mutex;
    std::condition_variable paused;
    std::vector<int> pauses;  // per device
    std::vector<std::shared_ptr<DeviceSessionDataCtx>> ctxs;
    std::vector<Deliveries> seen;
    asio::io_context io;
    std::vector<std::future<void>> routines;
    std::thread routine_thread;
    std::shared_ptr<EventLoop> producer;
    DaemonThread producer_thread;

private:
    template <class Pred>
    bool paused_until(Pred pred) {
        std::unique_lock lock(pause_mutex);
        return paused.wait_for(lock, kHangGuard, pred);
    }
};

TEST(ConsumerTurns, ATurnStepsItsShareOfDevicesAndHandsTheRestToARoutineLoopInAGroup) {
    constexpr int kShare = DeviceSessionDataCtx::kProducerTurnSteps;
    constexpr int kDevices = 2 * kShare + 1;  // the turn's share, a whole group, and one more
    DevicesOnOneRoutineLoop rig(kDevices);
    auto& ctxs = rig.ctxs;
    auto& seen = rig.seen;
    ASSERT_TRUE(rig.all_paused());
    const auto producer_id = rig.start_producer();
    auto& producer = rig.producer;
    const auto routine_id = rig.routine_thread.get_id();
    auto expect_decoded = [&](int device, std::thread::id on, std::vector<int64_t> indexes) {
        ASSERT_TRUE(seen[device].wait_for(indexes.size())) << "device " << device;
        std::lock_guard lock(seen[device].mutex);
        EXPECT_EQ(seen[device].first_indexes, indexes) << "device " << device;
        for (auto id : seen[device].threads) EXPECT_EQ(id, on) << "device " << device;
    };

    // One turn brings two notifications for every device: the turn steps its share, and the
    // rest are stepped on their routines' loop, both notifications in order, without any
    // routine waking.
    producer->post([&] {
        for (auto& ctx : ctxs)
            for (int index : {0, 1}) ctx->_rawDataBuffer->try_put(eeg_package(index));
    });
    for (int device = 0; device < kShare; ++device) expect_decoded(device, producer_id, {0, kRows});
    for (int device = kShare; device < kDevices; ++device) expect_decoded(device, routine_id, {0, kRows});

    // A turn with the last device alone, once its group is done: the producer steps it again,
    // after what the group did.
    rig.routine_loop_caught_up();
    producer->post([&] {
        for (int index : {2, 3}) ctxs.back()->_rawDataBuffer->try_put(eeg_package(index));
    });
    ASSERT_TRUE(seen.back().wait_for(4));
    {
        std::lock_guard lock(seen.back().mutex);
        EXPECT_EQ(seen.back().first_indexes, (std::vector<int64_t>{0, kRows, 2 * kRows, 3 * kRows}));
        EXPECT_EQ(seen.back().threads[2], producer_id);
        EXPECT_EQ(seen.back().threads[3], producer_id);
    }
    for (int device = 0; device < kDevices; ++device) EXPECT_EQ(rig.pause_count(device), 1) << "device " << device;

    rig.close();
}

// A device stepped in a group hands on what the step delivered before anyone steps it again:
// its next notification, put by the producer while the group is about to hand on, waits for
// that and is decoded after it. Let go of at its step, the device was stepped on the
// producer's next turn, which handed its later data on first.
TEST(ConsumerTurns, AGroupHandsOnWhatItsStepDeliveredBeforeTheDeviceIsSteppedAgain) {
    constexpr int kDevices = DeviceSessionDataCtx::kProducerTurnSteps + 1;
    constexpr int kLast = kDevices - 1;  // stepped in a group on the routines' loop
    std::shared_ptr<EventLoop> producer;
    std::shared_ptr<DeviceSessionDataCtx> last;
    std::vector<Deliveries>* seen = nullptr;
    std::optional<size_t> delivered_at_hand_on;  // the routines' loop's only
    DevicesOnOneRoutineLoop rig(kDevices, [&](int device, ConsumerOptions& options) {
        if (device != kLast) return;
        options.on_delivery_run_end = [&] {
            if (!DeviceSessionDataCtx::on_producer_turn() || delivered_at_hand_on) return;
            delivered_at_hand_on = 0;
            DeviceSessionDataCtx::at_producer_turn_end([&] {
                // The worst moment for the device's next notification: the producer's whole
                // turn for it runs just before the group hands on.
                std::promise<void> turn_ended;
                producer->post([&] {
                    last->_rawDataBuffer->try_put(eeg_package(1));
                    asio::defer(producer->executor(), [&] { turn_ended.set_value(); });
                });
                ASSERT_EQ(turn_ended.get_future().wait_for(kHangGuard), std::future_status::ready);
                std::lock_guard lock((*seen)[kLast].mutex);
                delivered_at_hand_on = (*seen)[kLast].first_indexes.size();
            });
        };
    });
    seen = &rig.seen;
    last = rig.ctxs[kLast];
    ASSERT_TRUE(rig.all_paused());
    rig.start_producer();
    producer = rig.producer;

    rig.producer->post([&] {
        for (auto& ctx : rig.ctxs) ctx->_rawDataBuffer->try_put(eeg_package(0));
    });
    ASSERT_TRUE(rig.seen[kLast].wait_for(2));
    rig.routine_loop_caught_up();
    EXPECT_EQ(delivered_at_hand_on, std::optional<size_t>(1));
    {
        std::lock_guard lock(rig.seen[kLast].mutex);
        EXPECT_EQ(rig.seen[kLast].first_indexes, (std::vector<int64_t>{0, kRows}));
    }
    rig.close();
}

TEST(ConsumerTurns, WhatAStepLeavesToTheRoutineComesAfterWhatTheTurnHandsOn) {
    std::atomic<bool> paused{false};
    auto ctx = eeg_context(pause_marking_clock(paused));
    ctx->notifyDataFlag.store(vorlix::DNF_CONCAT_BLE);
    ctx->_parsed_put_timeout = 0;  // the routine makes room itself: no wait for it

    // A consumer that gathers what a producer's turn delivers and hands it on at the turn's
    // end, as the worker's data loop does; what the routine delivers goes on at once.
    std::vector<int64_t> handed_on, turn_gathered;
    bool flush_registered = false;
    asio::io_context io;  // the routine's loop, run by whoever polls it
    DataCallback on_data = [&](const std::vector<SignalBatchPtr>& batches) {
        const int64_t index = batches.at(0)->_channelSamples.at(0).at(0).sampleIndex();
        (DeviceSessionDataCtx::on_producer_turn() ? turn_gathered : handed_on).push_back(index);
    };
    ConsumerOptions options;
    options.may_step_on_producer_turn = [] { return true; };
    options.on_delivery_run_end = [&] {
        if (!DeviceSessionDataCtx::on_producer_turn() || std::exchange(flush_registered, true)) return;
        DeviceSessionDataCtx::at_producer_turn_end([&] {
            // A woken routine runs on a thread of its own, at any moment: here it gets its
            // chance at the worst one, just before the turn hands on what it gathered.
            io.poll();
            handed_on.insert(handed_on.end(), turn_gathered.begin(), turn_gathered.end());
            turn_gathered.clear();
        });
    };
    // A small parse-result queue: the step delivers some results while it decodes.
    auto routine = asio::co_spawn(io, ctx->_process_data(std::make_shared<ParsedQueue>(100), on_data, {}, options),
                                  asio::use_future);
    while (!paused.load()) io.run_one();

    // Notifications past the reassembly limit each, one pass apiece: more than a step takes.
    constexpr int kNotifications = 12, kPackagesEach = 270;
    auto producer = EventLoop::create("producer");
    auto producer_thread = start_loop_thread(producer, "producer");
    std::promise<void> turn_ended;
    producer->post([&] {
        for (int n = 0; n < kNotifications; ++n) {
            Bytes stream;
            for (int i = 0; i < kPackagesEach; ++i) {
                const Bytes frame = concat_frame(eeg_package(n * kPackagesEach + i));
                stream.insert(stream.end(), frame.begin(), frame.end());
            }
            ctx->_rawDataBuffer->try_put(std::move(stream));
        }
        // Deferred after the turn's end, which the first put deferred.
        asio::defer(producer->executor(), [&] { turn_ended.set_value(); });
    });
    ASSERT_EQ(turn_ended.get_future().wait_for(kHangGuard), std::future_status::ready);
    ASSERT_TRUE(flush_registered);
    while (handed_on.size() < size_t{kNotifications * kPackagesEach} && io.run_one_for(kHangGuard) != 0) {}

    ASSERT_EQ(handed_on.size(), size_t{kNotifications * kPackagesEach});
    for (size_t i = 0; i < handed_on.size(); ++i) ASSERT_EQ(handed_on[i], int64_t(i) * kRows) << "at " << i;

    ctx->close();
    while (routine.wait_for(0s) != std::future_status::ready && io.run_one_for(kHangGuard) != 0) {}
    EXPECT_EQ(routine.wait_for(0s), std::future_status::ready);
    producer->stop();
    producer_thread.join_for(kHangGuard);
}

// A device that has fallen behind the shared loop (its notifications of seconds handed over in
// one turn, as a loaded machine does) takes only its share of the turn: the rest is decoded on
// its own loop, in order, and the turn's other device is stepped and handed on without waiting
// for the backlog. Stepped whole, the backlog held the loop and every device of the turn for
// seconds, and a device at a time reached the application.
TEST(ConsumerTurns, ADeviceWithABacklogTakesOnlyItsShareOfATurn) {
    constexpr int kBacklog = 40;
    constexpr auto kShare = DeviceSessionDataCtx::kProducerStepNotifications;
    static_assert(kShare < size_t{kBacklog});
    DevicesOnOneRoutineLoop rig(2);
    auto& ctxs = rig.ctxs;
    auto& seen = rig.seen;
    ASSERT_TRUE(rig.all_paused());
    const auto producer_id = rig.start_producer();
    auto& producer = rig.producer;

    // The backlog arrives first, so its device is stepped first.
    producer->post([&] {
        for (int index = 0; index < kBacklog; ++index) ctxs[0]->_rawDataBuffer->try_put(eeg_package(index));
        for (int index : {0, 1}) ctxs[1]->_rawDataBuffer->try_put(eeg_package(index));
    });
    ASSERT_TRUE(seen[0].wait_for(kBacklog));
    ASSERT_TRUE(seen[1].wait_for(2));
    {
        std::lock_guard lock(seen[0].mutex);
        for (int i = 0; i < kBacklog; ++i) ASSERT_EQ(seen[0].first_indexes.at(i), int64_t{i} * kRows) << "at " << i;
        // Its share first, on the producer; the rest on its own loop.
        const auto& threads = seen[0].threads;
        const auto share_end = threads.begin() + static_cast<std::ptrdiff_t>(kShare);
        EXPECT_EQ(std::count(threads.begin(), share_end, producer_id), static_cast<std::ptrdiff_t>(kShare));
        EXPECT_EQ(std::count(share_end, threads.end(), rig.routine_thread.get_id()),
                  static_cast<std::ptrdiff_t>(kBacklog - kShare));
    }
    {
        std::lock_guard lock(seen[1].mutex);
        EXPECT_EQ(seen[1].threads, (std::vector<std::thread::id>{producer_id, producer_id}));
    }

    rig.close();
}

// A routine that finds a backlog hands on what it decoded a share at a time, while the rest
// still waits, so a device that has fallen behind keeps delivering. It delivered nothing until
// its raw queue was empty: under a load that never let it catch up, for seconds, while the
// other devices' data flowed.
TEST(ConsumerTurns, ARoutineWithABacklogDeliversAShareAtATime) {
    constexpr int kBacklog = 100;
    constexpr auto kShare = DeviceSessionDataCtx::kPassNotifications;
    static_assert(kShare < size_t{kBacklog});
    std::atomic<bool> paused{false};
    auto ctx = eeg_context(pause_marking_clock(paused));
    std::vector<int64_t> indexes;
    std::vector<size_t> waiting_at_delivery;  // notifications still queued at each delivery
    std::vector<size_t> run_ends;             // deliveries so far at each run's end
    DataCallback on_data = [&](const std::vector<SignalBatchPtr>& batches) {
        indexes.push_back(batches.at(0)->_channelSamples.at(0).at(0).sampleIndex());
        waiting_at_delivery.push_back(ctx->_rawDataBuffer->size());
    };
    ConsumerOptions options{.on_delivery_run_end = [&] { run_ends.push_back(indexes.size()); }};
    asio::io_context io;  // run by this thread only: the whole backlog is queued before the routine wakes
    auto routine = asio::co_spawn(io, ctx->_process_data(std::make_shared<ParsedQueue>(1000), on_data, {}, options),
                                  asio::use_future);
    while (!paused.load()) io.run_one();

    for (int index = 0; index < kBacklog; ++index) ctx->_rawDataBuffer->try_put(eeg_package(index));
    while (indexes.size() < size_t{kBacklog} && io.run_one_for(kHangGuard) != 0) {}

    ASSERT_EQ(indexes.size(), size_t{kBacklog});
    for (int i = 0; i < kBacklog; ++i) ASSERT_EQ(indexes[i], int64_t{i} * kRows) << "at " << i;
    EXPECT_EQ(waiting_at_delivery.front(), kBacklog - kShare);
    ASSERT_FALSE(run_ends.empty());
    size_t run_start = 0;
    for (size_t end : run_ends) {
        EXPECT_LE(end - run_start, kShare) << "run ending at " << end;
        run_start = end;
    }

    ctx->close();
    while (routine.wait_for(0s) != std::future_status::ready && io.run_one_for(kHangGuard) != 0) {}
    EXPECT_EQ(routine.wait_for(0s), std::future_status::ready);
}

TEST(ConsumerTurns, ASecondRoutineOfOneContextStartsOnlyOnceTheFirstHasEnded) {
    std::promise<void> first_pause;
    std::atomic<bool> paused{false};
    DataCtxClock clock;
    clock.idle_wait = [&](AsyncDoorbell& arrivals, double) {
        if (!paused.exchange(true)) first_pause.set_value();
        return arrivals.wait(std::chrono::hours(1));
    };
    auto ctx = eeg_context(std::move(clock));
    Deliveries first, second;

    asio::io_context io1, io2;
    asio::cancellation_signal cancel_first;
    auto routine1 = asio::co_spawn(
        io1, ctx->_process_data(std::make_shared<ParsedQueue>(100), first.callback(), {}),
        asio::bind_cancellation_slot(cancel_first.slot(), asio::use_future));
    std::thread thread1([&] { io1.run(); });
    first_pause.get_future().wait();

    // The second starts on another thread while the first holds the context.
    auto routine2 = asio::co_spawn(io2, ctx->_process_data(std::make_shared<ParsedQueue>(100), second.callback(), {}),
                                   asio::use_future);
    std::promise<void> second_tried;
    asio::post(io2, [&] { second_tried.set_value(); });  // runs after its first attempt
    std::thread thread2([&] { io2.run(); });
    second_tried.get_future().wait();

    ctx->_rawDataBuffer->try_put(eeg_package(0));
    ASSERT_TRUE(first.wait_for(1));

    // The first ends (cancelled in its pause); the second takes the context over.
    asio::post(io1, [&] { cancel_first.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(routine1.wait_for(kHangGuard), std::future_status::ready);
    ctx->_rawDataBuffer->try_put(eeg_package(1));
    ASSERT_TRUE(second.wait_for(1));
    {
        std::lock_guard lock(first.mutex);
        EXPECT_EQ(first.threads.size(), 1u);
    }

    ctx->close();
    EXPECT_EQ(routine2.wait_for(kHangGuard), std::future_status::ready);
    thread1.join();
    thread2.join();
}

}  // namespace
}  // namespace sensor::test
