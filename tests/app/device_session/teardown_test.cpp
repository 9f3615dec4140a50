// Teardown, the finaliser and the application's own log lines.
#include "session_test_support.h"

#include <latch>

#include "sensor/channel/worker_queues/batch_wire.h"

namespace sensor::testing {
namespace {

// Teardown has to leave nothing running: the guards are released, the recovery check is disarmed,
// and the worker is told to call off reconnecting, stop the stream and disconnect, in that order.
TEST(SessionTeardown, DisconnectsAReadyDeviceOnceAndCanRunAgain) {
    SessionFixture f;
    f.make_streaming();
    // Set by hand, as if a parameter were still being written, and the recovery check is armed on
    // the next line, so that teardown has both to clear.
    f.core()._is_setting_param.store(true);
    f.core()._schedule_recovery_stuck_check();
    // Forgets the commands of the setup, so that the list below holds just what teardown sends.
    f.worker->clear();
    f.core()._destroy();
    EXPECT_EQ(f.worker->types(), (std::vector<std::string>{"cancel_reconnect/fire", "stop_notification/async",
                                                           "disconnect/async"}));
    EXPECT_FALSE(f.core().watchdog_armed());
    EXPECT_FALSE(f.core()._is_starting.load());
    EXPECT_FALSE(f.core()._is_setting_param.load());
    const auto epoch = f.core()._data_callback_epoch.load();

    f.deliver(state_msg("Disconnected"));
    f.worker->clear();
    f.core()._destroy();  // again: nothing to send, nothing fails
    EXPECT_EQ(f.worker->count(), 0u);
    // Teardown raises the epoch even with no device to disconnect. Stopping a stream doesn't,
    // which is why data queued before a stop is still delivered while data queued before a
    // teardown is dropped.
    EXPECT_EQ(f.core()._data_callback_epoch.load(), epoch + 1);
    // Logged after both teardowns and waited for, so that their own lines have had time to arrive
    // before the records are searched for errors.
    f.session->log("marker");
    ASSERT_TRUE(f.log.wait_for("marker", 1, "App"));
    for (const auto& r : f.log.records()) EXPECT_NE(r.level, LEVEL_ERROR) << r.message;
}

TEST(SessionTeardown, QueuedDataIsDroppedOtherCallbacksStillRunAndLaterOnesAreRefused) {
    Reports seen;
    // Declared before the fixture and so destroyed after it, because the callbacks refer to them.
    std::latch data_running(1), release(1);
    SessionFixture f;
    f.session->setOnDataCallback([&](DeviceSession&, const std::vector<SignalBatchPtr>&) {
        seen.add("data");
        data_running.count_down();
        release.wait();
    });
    f.session->setOnPowerChanged([&](DeviceSession&, int p) {
        // Held by the same latch as the data callback, so the power report can't finish before the
        // teardown and must survive it.
        release.wait();
        seen.add("power " + std::to_string(p));
    });
    f.make_streaming();
    const Json batch = {{"type", "signal_batch"}, {"data", Json::array()}};
    f.deliver(batch);
    data_running.wait();
    f.deliver(batch);  // queued behind the running one
    f.deliver({{"type", "power_changed"}, {"power", 55}});
    // Runs while the data callback is still blocked. It must return without waiting for that
    // callback, since the latch is opened on the next line.
    f.core()._destroy();
    release.count_down();
    ASSERT_TRUE(seen.wait_for(2));
    // Gives the late error message a callback to be submitted to; the submission is then refused,
    // which shows up as an error line in the log.
    f.session->setOnErrorCallback([](DeviceSession&, const std::string&) {});
    f.deliver({{"type", "error"}, {"message", "late"}});
    ASSERT_TRUE(wait_until([&] {
        for (const auto& r : f.log.records())
            if (r.message.rfind("Error occurred while submitting callback: ", 0) == 0) return r.level == LEVEL_ERROR;
        return false;
    }));
    auto items = seen.items();
    std::sort(items.begin(), items.end());
    // A second "data" here would mean that the batch queued behind the running one was delivered
    // in spite of the teardown.
    EXPECT_EQ(items, (std::vector<std::string>{"data", "power 55"}));
}

TEST(SessionTeardown, ReleasingTheSessionDisconnectsIt) {
    SessionFixture f;
    f.make_ready();
    f.worker->clear();
    f.session.reset();  // the last reference may go on a session thread a moment later
    ASSERT_TRUE(f.worker->wait_for_count(2));
    // No stream was started, so unlike in the first test no stop goes out between the two
    // commands.
    EXPECT_EQ(f.worker->types(), (std::vector<std::string>{"cancel_reconnect/fire", "disconnect/async"}));
}

TEST(SessionLogLines, TheApplicationWritesIntoTheDeviceLog) {
    SessionFixture f;
    // A level may be a letter or a word, in either case and with blanks around it. An empty or
    // unknown one falls back to INFO, so the line isn't lost.
    const std::vector<std::pair<std::string, int>> levels = {
        {"I", LEVEL_INFO}, {"e", LEVEL_ERROR}, {"  warning ", LEVEL_WARNING}, {"", LEVEL_INFO}, {"x", LEVEL_INFO}};
    for (const auto& [level, expected] : levels) {
        const std::string text = "user pressed start [" + level + "]";
        f.session->log(text, level);
        ASSERT_TRUE(f.log.wait_for(text, 1, "App"));
        EXPECT_EQ(f.log.find(text, "App")->level, expected) << level;
    }
    TraceLog::assign_debug_enabled(false);
    f.session->log("hidden", "D");
    // Logged after the debug line. Once it has arrived, the absence of "hidden" means it was
    // filtered, not that it is still on its way.
    f.session->log("shown");
    ASSERT_TRUE(f.log.wait_for("shown", 1, "App"));
    EXPECT_EQ(f.log.count("hidden", "App"), 0);
}

}  // namespace
}  // namespace sensor::testing
