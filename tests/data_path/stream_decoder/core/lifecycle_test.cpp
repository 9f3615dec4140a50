/*
 * These tests follow a device context from creation through reset and clear to close and
 * destruction. Creation registers callbacks with the client and starts a watchdog thread, and
 * close has to undo both without hanging. The context shares state with that thread and with the
 * client, so several tests check the order of the steps and who keeps whom alive. Time comes from
 * a test clock, which has to outlive the context.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "kelvana/device_enums.h"
#include "kelvana/signal_batch.h"
#include "tests/data_path/stream_decoder/support/ctx_harness.h"

namespace sensor::test {
namespace {

TEST(DataCtxLifecycle, FreshContextHoldsItsDefaults) {
    CtxHarness h;
    // Changed after the context was built, so a getter that asked the client again would answer
    // RFSTAR.
    h.client->chip = BLEChipType::RFSTAR;
    auto& ctx = *h.ctx;
    EXPECT_FALSE(ctx.hasInit());
    EXPECT_FALSE(ctx.isDataTransfering());
    EXPECT_EQ(ctx.getChipType(), BLEChipType::ZAQ);  // asked once, at construction
    EXPECT_EQ(ctx.ppgModel.load(), PPGDataMode::PPG_AND_SPO2);
    EXPECT_EQ(ctx.featureMap.load(), 0u);
    EXPECT_EQ(ctx.notifyDataFlag.load(), 0u);
    EXPECT_EQ(ctx.device_info(), nullptr);

    const SwitchMap::Items filters = {
        {"FILTER_50HZ", "ON"}, {"FILTER_60HZ", "ON"}, {"FILTER_HPF", "ON"}, {"FILTER_LPF", "ON"}};
    EXPECT_EQ(ctx.filter_map.items(), filters);
    // The order matters as well as the names, since the items are compared position by position
    // with what the map returns.
    const std::vector<std::string> notify_keys = {
        "NTF_GEST",  "NTF_EMG",  "NTF_EEG",          "NTF_ECG",         "NTF_IMU",
        "NTF_BRTH",  "NTF_MAG_ANGLE", "NTF_IMPEDANCE", "NTF_PPG",        "NTF_SPO2",
        "NTF_VORLIX_EULER", "NTF_VORLIX_QUAT", "NTF_VORLIX_ACC", "NTF_VORLIX_GYRO"};
    const auto items = ctx.notify_map.items();
    ASSERT_EQ(items.size(), notify_keys.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].first, notify_keys[i]);
        EXPECT_EQ(items[i].second, "ON");
    }

    ASSERT_EQ(ctx.signalBatchs.size(), static_cast<size_t>(SIGNAL_KIND_COUNT));
    // Each slot needs a batch of its own. With a shared one, decoding one kind would overwrite the
    // counters and samples of another.
    std::set<const SignalBatch*> distinct;
    for (const auto& b : ctx.signalBatchs) distinct.insert(b.get());
    EXPECT_EQ(distinct.size(), ctx.signalBatchs.size());
    EXPECT_NE(ctx.signalBatchs[SIGNAL_KIND_QUATERNION], ctx.signalBatchs[SIGNAL_KIND_VORLIX_QUAT]);

    EXPECT_TRUE(h.client->stream_start_cb);
    EXPECT_TRUE(h.client->first_delay_cb);
    EXPECT_TRUE(ctx.watchdog_running());
}

TEST(DataCtxLifecycle, ContextWithoutClientIsOfflineAndStillWatched) {
    CtxHarness h({.with_client = false});
    EXPECT_EQ(h.ctx->getChipType(), BLEChipType::Unknown);
    EXPECT_FALSE(h.ctx->isUniversalStream.load());
    // The harness still owns a fake client but did not hand it to the context, so any callback or
    // finalise call seen on it would be a mistake.
    EXPECT_FALSE(h.client->stream_start_cb);
    EXPECT_TRUE(h.ctx->watchdog_running());
    h.ctx->close();
    EXPECT_TRUE(h.client->finalized.empty());
    EXPECT_FALSE(h.ctx->watchdog_running());
}

TEST(DataCtxLifecycle, UniversalFlagComesFromTheClient) {
    auto client = std::make_shared<FakeDeviceClient>();
    client->universal = true;
    TestClock clock;  // outlives the context, which keeps calling it
    auto ctx = DeviceSessionDataCtx::create(client, unique_mac(), nullptr, {}, clock.make(test_limits()));
    EXPECT_TRUE(ctx->isUniversalStream.load());
    ctx->close();
}

TEST(DataCtxLifecycle, WatchdogThreadIsNamedAfterTheMacAsGiven) {
    TestClock clock;
    auto ctx = DeviceSessionDataCtx::create(nullptr, "aa-bb-cc-dd-ee-ff", nullptr, {}, clock.make(test_limits()));
    EXPECT_EQ(ctx->watchdog_thread_name(), "DataWatchdog-aa-bb-cc-dd-ee-ff");
    ctx->close();
}

TEST(DataCtxLifecycle, CloseFinalisesTheCaptureStopsTheThreadAndUnregistersCallbacks) {
    struct Case {
        bool export_on;
        std::optional<std::string> expected_path;
    };
    for (const Case& c : {Case{true, "/tmp/cap.bin"}, Case{false, std::nullopt}}) {
        CtxHarness h;
        h.ctx->set_data_log_export(c.export_on, "/tmp/cap.bin");
        bool running_at_finalize = true, watchdog_at_finalize = false;
        // The hook looks at the context in the middle of close. It takes a raw pointer because an
        // owning one stored in the client would keep the context alive.
        h.client->on_finalize = [&, ctx = h.ctx.get()] {
            running_at_finalize = ctx->_is_running.load();
            watchdog_at_finalize = ctx->watchdog_running();
        };
        h.ctx->close();
        // Closed first, the capture finalised next, the watchdog stopped last.
        EXPECT_FALSE(running_at_finalize);
        EXPECT_TRUE(watchdog_at_finalize);
        EXPECT_FALSE(h.ctx->_is_running.load());
        ASSERT_EQ(h.client->finalized.size(), 1u);
        // With export off the path is dropped even though one was given, so the client is asked to
        // finalise without a path.
        EXPECT_EQ(h.client->finalized[0], c.expected_path);
        EXPECT_FALSE(h.ctx->watchdog_running());
        EXPECT_TRUE(h.ctx->watchdog_stop_event_set());
        EXPECT_FALSE(h.client->stream_start_cb);
        EXPECT_FALSE(h.client->first_delay_cb);

        // A second close finalises again and finds no thread to stop.
        h.client->on_finalize = nullptr;
        h.ctx->close();
        EXPECT_EQ(h.client->finalized.size(), 2u);
    }
}

TEST(DataCtxLifecycle, FailingFinaliseIsLoggedAndCloseStillStopsTheThread) {
    CtxHarness h;
    h.client->failures["finalize_capture_writer"] = -1;
    h.ctx->close();
    EXPECT_FALSE(h.ctx->watchdog_running());
    const auto lines = h.log->matching("finalize bin failed: ");
    // The failure is logged once and does not leave close, because an exception at that point
    // would skip stopping the thread.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR [DeviceSessionDataCtx] finalize bin failed: finalize_capture_writer refused", 0),
              0u);
}

TEST(DataCtxLifecycle, CloseGivesUpOnABusyWatchdogAfterItsLimit) {
    // Shared with the watchdog thread, which outlives this test's wait for it.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, release = false;
    };
    auto gate = std::make_shared<Gate>();
    auto limits = test_limits();
    // The watchdog looks every 10 ms, so it gets stuck soon, and close waits at most 0.1 s for it.
    // That limit is the 100 ms measured below.
    limits.watchdog_interval = 0.01;
    limits.watchdog_join_timeout = 0.1;
    TestClock clock;
    auto client = std::make_shared<FakeDeviceClient>();
    client->connected = false;
    client->last_failure = clock.wall.load();
    auto raw = std::make_shared<RawQueue>();
    raw->try_put({1});
    auto ctx = DeviceSessionDataCtx::create(
        client, unique_mac(), raw,
        [gate] {
            std::unique_lock lock(gate->m);
            gate->entered = true;
            gate->cv.notify_all();
            gate->cv.wait(lock, [&] { return gate->release; });
        },
        clock.make(limits));
    // These values bring the watchdog to its reconnect request: a transfer is running, progress is
    // recent and the client has been disconnected for 10 seconds.
    ctx->_is_data_transfering.store(true);
    ctx->_last_progress_time.store(clock.wall.load());
    ctx->_disconnected_start_time.store(clock.wall.load() - 10);
    {
        std::unique_lock lock(gate->m);
        // Close may be called only once the thread is inside the callback. Otherwise it could stop
        // an idle thread at once and the time check would fail.
        ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->entered; }));
    }
    const auto before = std::chrono::steady_clock::now();
    ctx->close();  // returns although the thread is stuck in the reconnect request
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    EXPECT_FALSE(ctx->watchdog_running());

    // Released, the thread finishes its cycle, drops the context and ends on its own.
    std::weak_ptr<DeviceSessionDataCtx> weak = ctx;
    // Drops the last reference held by the test, so from here on only the stuck thread can keep
    // the context alive.
    ctx.reset();
    {
        std::lock_guard lock(gate->m);
        gate->release = true;
    }
    gate->cv.notify_all();
    // Polls for about 5 seconds at least before giving up. Waiting here also keeps the clock alive
    // while the released thread may still use it.
    for (int i = 0; i < 5000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(weak.expired());
}

TEST(DataCtxLifecycle, ResetAndClearEmptyTheDecodingStateAndKeepConfiguration) {
    struct Case {
        const char* name;
        bool reset;
    };
    // Both calls empty the same decoding state. Reset additionally drops the init flag and the
    // subscription flags, so a context must be initialised again after reset but not after clear.
    for (const Case& c : {Case{"clear", false}, Case{"reset", true}}) {
        SCOPED_TRACE(c.name);
        CtxHarness h;
        auto& ctx = *h.ctx;
        ctx._init_completed.store(true);
        ctx.notifyDataFlag.store(0x30000);
        ctx.featureMap.store(0x400000);
        ctx.notify_map.set("NTF_EEG", "OFF");
        // The pointer is kept and checked again after the call, which shows that the batch is
        // reset in place and not replaced.
        auto eeg = ctx.slot(SIGNAL_KIND_EEG);
        eeg->_sampleRate = 250;
        eeg->_channelCount = 8;
        eeg->_resolutionBits = 24;
        eeg->_lastPackageIndex = 200;
        eeg->_lastPackageCounter = 57;
        eeg->_lostPackageCount = 3;
        eeg->_channelSamples.assign(8, std::vector<Sample>(2));
        ctx._signal_batch_imu = std::make_shared<SignalBatch>();
        ctx._signal_batch_imu->_lastPackageCounter = 9;
        ctx.impedanceData = {1.0, 2.0};
        ctx.saturationData = {0.5};
        ctx._concatDataBuffer.append(std::vector<uint8_t>{1, 2, 3});
        ctx._pending_packages[eeg.get()].push_back({5, {1}});
        h.raw->try_put({9});

        if (c.reset)
            ctx.reset();
        else
            ctx.clear();

        EXPECT_EQ(ctx.hasInit(), !c.reset);
        EXPECT_EQ(ctx.notifyDataFlag.load(), c.reset ? 0u : 0x30000u);
        EXPECT_EQ(ctx.featureMap.load(), 0x400000u);
        EXPECT_EQ(ctx.notify_map.get("NTF_EEG"), "OFF");
        EXPECT_TRUE(h.raw->empty());
        EXPECT_TRUE(ctx._concatDataBuffer.empty());
        EXPECT_TRUE(ctx._pending_packages.empty());
        EXPECT_TRUE(ctx.impedanceData.empty());
        EXPECT_TRUE(ctx.saturationData.empty());
        EXPECT_EQ(ctx._signal_batch_imu->_lastPackageCounter, -1);
        // The start values differ: the index goes back to 0, but the counter goes to -1, so that a
        // first package numbered 0 is not mistaken for a repeat.
        EXPECT_EQ(eeg->_lastPackageIndex, 0);
        EXPECT_EQ(eeg->_lastPackageCounter, -1);
        EXPECT_EQ(eeg->_lostPackageCount, 0);
        // The eight channel lists themselves may stay, only their samples must go.
        for (const auto& ch : eeg->_channelSamples) EXPECT_TRUE(ch.empty());
        EXPECT_EQ(eeg->_sampleRate, 250);
        EXPECT_EQ(eeg->_channelCount, 8);
        EXPECT_EQ(eeg->_resolutionBits, 24);
    }
}

// The context is dropped without close, while its watchdog runs and its callbacks are still
// registered. It must expire at the end of the block, so neither the thread nor the client may
// hold a lasting owning reference.
TEST(DataCtxLifecycle, DroppedContextIsNotReachedByItsClientOrItsThread) {
    auto client = std::make_shared<FakeDeviceClient>();
    std::weak_ptr<DeviceSessionDataCtx> weak;
    TestClock clock;
    {
        auto ctx = DeviceSessionDataCtx::create(client, unique_mac(), nullptr, {}, clock.make(test_limits()));
        weak = ctx;
    }
    EXPECT_TRUE(weak.expired());
    // The callbacks can still be called after the context is gone, so they have to notice that by
    // themselves and do nothing.
    client->stream_start_cb(1234, std::nullopt);  // a late report reaches nothing
    client->first_delay_cb(5);
}

}  // namespace
}  // namespace sensor::test
