// Automatic reconnect after a lost link: attempts, budget, watchdog and budget renewal.
#include <barrier>
#include <thread>

#include "sensor/base/common_tools/event_loop.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "tests/worker/radio_worker/log_capture.h"
#include "tests/worker/worker_reconnect/reconnect_rig.h"

namespace sensor::testing {
namespace {

TEST(AutoReconnect, ALinkLostWhileReadyComesBackWithTheOriginalCommandId) {
    LogCapture logs;
    ReconnectRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    rig.connect(sensor, "user-connect");

    sensor->drop_link();
    EXPECT_EQ(rig.next_event(mac), ReconnectRig::state(mac, "Disconnected"));
    ASSERT_TRUE(rig.attempt_scheduled(mac, 1));
    EXPECT_EQ(rig.worker().device_command_loop(mac) != nullptr, true);
    rig.pass_pause();
    rig.expect_ready(mac, "user-connect");
    EXPECT_TRUE(eventually([&] { return rig.record(mac) && !rig.record(mac)->task; }));
    EXPECT_EQ(rig.record(mac)->attempts, 0);
    EXPECT_EQ(rig.record(mac)->cmd.value("_is_reconnect", false), true);
    EXPECT_FALSE(rig.record(mac)->watchdog);  // disarmed when the attempt ended

    rig.rig.reset();
    EXPECT_EQ(logs.count("[RadioWorker] BLE link lost (disconnect callback): " + mac), 2);
    EXPECT_EQ(logs.count("[RadioWorker] Scheduling reconnect attempt 1 for " + mac), 1);
    EXPECT_EQ(logs.count("[RadioWorker] schedule reconnect attempt 1 for " + mac), 1);
    EXPECT_EQ(logs.count("[RadioWorker] Reconnecting " + mac + ", attempt 1"), 1);
    EXPECT_EQ(logs.count("Scheduling reconnect attempt 2"), 0);
}

TEST(AutoReconnect, ASensorThatRefusesEveryConnectUsesUpTheBudgetAndIsReported) {
    LogCapture logs;
    ReconnectRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    rig.connect(sensor, "c1");
    sensor->set_refuse_connections(true);
    sensor->drop_link();
    EXPECT_EQ(rig.next_event(mac), ReconnectRig::state(mac, "Disconnected"));

    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        // Each attempt waits for its own pause, counted from the previous failure.
        ASSERT_TRUE(rig.attempt_scheduled(mac, n));
        rig.pass_pause();
        auto answer = rig.next_event(mac);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["type"], "command_result");
        EXPECT_EQ((*answer)["cmd_id"], "c1");
        EXPECT_EQ((*answer)["success"], false);
    }
    auto error = rig.next_event(mac);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, (Json{{"type", "error"}, {"device_mac", mac}, {"message", "Auto reconnect failed after 5 attempts"}}));
    EXPECT_TRUE(eventually([&] { return !rig.record(mac)->task; }));
    EXPECT_EQ(rig.record(mac)->attempts, 5);

    // A further request with the same budget reports again and schedules nothing.
    rig.reconnect->schedule(rig.worker(), mac);
    auto again = rig.next_event(mac);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["type"], "error");
    EXPECT_EQ(rig.record(mac)->attempts, 5);
    EXPECT_FALSE(rig.record(mac)->task);

    rig.rig.reset();
    EXPECT_EQ(logs.count("[RadioWorker] Reconnecting " + mac + ", attempt 5"), 1);
    EXPECT_EQ(logs.count("Scheduling reconnect attempt 6"), 0);
    EXPECT_EQ(logs.count("[RadioWorker] Max reconnect attempts reached for " + mac), 2);
    EXPECT_EQ(logs.count("[RadioWorker] max reconnect attempts (5) reached for " + mac), 2);
}

TEST(AutoReconnect, AnAttemptWithoutResultIsForcedToFailByItsWatchdog) {
    LogCapture logs;
    ReconnectRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    ASSERT_NO_FATAL_FAILURE(rig.hang_first_reconnect_attempt(sensor));
    const int64_t epoch = *rig.core->devices().get(mac)->connect_epoch;
    ASSERT_TRUE(rig.record(mac)->watchdog);

    rig.clock->advance(rig.reconnect->timing().watchdog);
    ASSERT_TRUE(rig.attempt_scheduled(mac, 2));
    EXPECT_EQ(*rig.core->devices().get(mac)->connect_epoch, epoch + 1);

    // The hung connect completes late: it finds itself stale and closes its link.
    auto faults = sensor->link_faults();
    faults.connect_hangs = false;
    sensor->set_link_faults(faults);
    const uint64_t links = sensor->connections();
    ASSERT_TRUE(sensor->release_held_connect());
    EXPECT_TRUE(eventually([&] { return sensor->connections() == links + 1 && !sensor->connected(); }));
    rig.sync("sync");
    EXPECT_EQ(rig.passed(mac, "state_changed"), std::nullopt);
    EXPECT_FALSE(rig.core->devices().has_client(mac));

    // The next attempt runs as usual.
    rig.pass_pause();
    rig.expect_ready(mac, "c1");

    rig.rig.reset();
    EXPECT_EQ(logs.count("[RadioWorker] Reconnect attempt 1 for " + mac +
                         " produced no result in 40.0s, forcing failure"),
              1);
    EXPECT_EQ(logs.count("[RadioWorker] reconnect attempt 1 for " + mac + " timed out (watchdog 40.0s), forcing failure"),
              1);
    EXPECT_EQ(logs.count("[RadioWorker] Stale connect completed for " + mac + ", tearing down"), 1);
}

// A worker shut down while an attempt's connect hangs leaves nothing of the attempt behind,
// and the connect let go afterwards reaches no loop.
TEST(AutoReconnect, AShutdownWhileAnAttemptsConnectHangsLeavesNothingBehind) {
    ReconnectRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    ASSERT_NO_FATAL_FAILURE(rig.hang_first_reconnect_attempt(sensor));
    std::weak_ptr<EventLoop> loop = rig.worker().device_command_loop(mac);
    ASSERT_FALSE(loop.expired());

    rig.rig.reset();
    EXPECT_TRUE(loop.expired());
    EXPECT_TRUE(sensor->release_held_connect());
    EXPECT_FALSE(sensor->connected());
}

TEST(AutoReconnect, AWatchdogOnlyActsForTheAttemptItGuards) {
    ReconnectRig rig;
    const std::string mac = "AA:00:00:00:00:01";
    rig.core->devices().update(mac, [](DeviceEntry& e) {
        e.reconnect.emplace();
        e.reconnect->attempts = 3;
        e.connect_epoch = 7;
    });
    rig.reconnect->arm_watchdog(rig.worker(), mac, 3);
    auto first = rig.record(mac)->watchdog;
    rig.reconnect->arm_watchdog(rig.worker(), mac, 3);  // arming again replaces the first
    EXPECT_NE(rig.record(mac)->watchdog, first);
    rig.reconnect->disarm_watchdog(mac, 2);  // a late disarm of an older attempt
    EXPECT_TRUE(rig.record(mac)->watchdog);
    rig.reconnect->disarm_watchdog(mac);
    EXPECT_FALSE(rig.record(mac)->watchdog);

    // A fire for an attempt that is no longer current changes nothing.
    rig.reconnect->watchdog_fired(rig.worker(), mac, 2);
    EXPECT_EQ(*rig.core->devices().get(mac)->connect_epoch, 7);
    // Without a record no timer is made.
    rig.reconnect->arm_watchdog(rig.worker(), "AA:00:00:00:00:02", 1);
    EXPECT_FALSE(rig.record("AA:00:00:00:00:02"));
}

TEST(AutoReconnect, RequestsRacingFromManyThreadsScheduleOneAttempt) {
    ReconnectRig rig;
    const std::string mac = "AA:00:00:00:00:01";
    rig.core->devices().update(mac, [](DeviceEntry& e) { e.reconnect.emplace(); });
    // Without a main loop every request would count and post nothing.
    ASSERT_TRUE(eventually([&] { return rig.worker().main_event_loop() && rig.worker().main_event_loop()->is_running(); }));
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            rig.reconnect->schedule(rig.worker(), mac);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(rig.record(mac)->attempts, 1);
    EXPECT_TRUE(rig.record(mac)->task);
}

TEST(AutoReconnect, ADeadLinkReportedByTheDataContextIsCleanedUpAndReconnected) {
    ReconnectRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    rig.connect(sensor, "c1");
    auto ctx = rig.core->devices().get(mac)->data_ctx;
    ASSERT_TRUE(ctx && ctx->_on_reconnect_request);

    // The link died without a loss report; the context judges it dead and asks.
    sensor->lose_link_silently();
    ctx->_on_reconnect_request();
    EXPECT_EQ(rig.next_event(mac), ReconnectRig::state(mac, "Disconnected"));
    ASSERT_TRUE(rig.attempt_scheduled(mac, 1));
    EXPECT_FALSE(rig.core->devices().has_client(mac));
    EXPECT_FALSE(ctx->_is_running.load());
    sensor->drop_link();  // the radio lets go of the dead link; its late report changes nothing
    rig.pass_pause();
    rig.expect_ready(mac, "c1");
}

TEST(AutoReconnect, ADongleChangeRenewsOnlyExhaustedIdleBudgets) {
    LogCapture logs;
    ReconnectRig rig;
    struct Case {
        std::string mac;
        int attempts;
        bool normal_disconnect;
        bool user_intent;
        int attempts_after;
        bool scheduled;
    };
    const std::vector<Case> cases = {
        {"AA:00:00:00:00:01", 5, false, false, 1, true},   // exhausted: a fresh budget, attempt 1 scheduled
        {"AA:00:00:00:00:02", 3, false, false, 3, false},  // budget left: untouched
        {"AA:00:00:00:00:03", 5, true, false, 5, false},   // cancelled by the user: untouched
        {"AA:00:00:00:00:04", 5, false, true, 0, false},   // user intent: reset, then the scheduler skips
    };
    for (const auto& c : cases) {
        rig.core->devices().update(c.mac, [&](DeviceEntry& e) {
            e.reconnect.emplace();
            e.reconnect->attempts = c.attempts;
            e.reconnect->normal_disconnect = c.normal_disconnect;
        });
        if (c.user_intent) rig.worker().add_user_disconnect_intent(c.mac);
    }
    // A connected device keeps its exhausted count.
    auto sensor = rig.zaq();
    rig.connect(sensor, "c1");
    rig.core->devices().update(sensor->address(), [](DeviceEntry& e) { e.reconnect->attempts = 5; });

    ASSERT_TRUE(rig.core->retry_pending_reconnects);
    rig.core->retry_pending_reconnects(rig.worker());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mac);
        EXPECT_EQ(rig.record(c.mac)->attempts, c.attempts_after);
        EXPECT_EQ(rig.record(c.mac)->task.has_value(), c.scheduled);
    }
    EXPECT_EQ(rig.record(sensor->address())->attempts, 5);
    EXPECT_FALSE(rig.record(sensor->address())->task);

    rig.rig.reset();
    EXPECT_EQ(logs.count("[RadioWorker] Retrying auto reconnect for AA:00:00:00:00:01 after dongle change"), 1);
    EXPECT_EQ(logs.count("Retrying auto reconnect for AA:00:00:00:00:02"), 0);
    EXPECT_EQ(logs.count("[RadioWorker] skip reconnect schedule for AA:00:00:00:00:04: user disconnect pending"), 2);  // info and controller
}

}  // namespace
}  // namespace sensor::testing
