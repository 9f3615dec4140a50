// The user disconnect: ends a connection for good and stops whatever reconnect or connect
// of the device is under way.
#include "sensor/base/common_tools/event_loop.h"
#include "tests/worker/radio_worker/log_capture.h"
#include "tests/worker/worker_reconnect/reconnect_rig.h"

namespace sensor::testing {
namespace {

Json disconnect_cmd(const std::string& mac, const std::string& cmd_id) {
    return Json{{"type", "disconnect"}, {"cmd_id", cmd_id}, {"device_mac", mac}};
}

// Compared with the whole message, so a missing field, an extra one or another result value fails
// the test, not just a wrong success flag.
Json positive_answer(const std::string& mac, const std::string& cmd_id) {
    return Json{{"type", "command_result"}, {"cmd_id", cmd_id}, {"device_mac", mac}, {"success", true}, {"result", true}};
}

TEST(UserDisconnect, AConnectedDeviceEndsWithoutReconnectOrRecord) {
    LogCapture logs;
    ReconnectRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    rig.connect(sensor, "c1");

    rig.rig->send(disconnect_cmd(mac, "d1"));
    // next_event passes over other devices and other message types, so these three calls fix the
    // order: both states must be out before the command is answered.
    EXPECT_EQ(rig.next_event(mac), ReconnectRig::state(mac, "Disconnecting"));
    EXPECT_EQ(rig.next_event(mac), ReconnectRig::state(mac, "Disconnected"));
    EXPECT_EQ(rig.next_event(mac), positive_answer(mac, "d1"));
    // Read without waiting: once the answer has arrived, the record and the user's intent must
    // already be gone.
    EXPECT_FALSE(rig.record(mac));
    EXPECT_FALSE(rig.worker().user_disconnect_pending(mac));
    EXPECT_FALSE(sensor->connected());

    // The link-loss report of the closed link, cleaned up late, only skips.
    rig.worker().device_command_loop(mac)->spawn(cleanup_device(rig.core, rig.worker(), mac, false)).get(kEventLimit);
    // Moves the clock by a full reconnect delay, so that an attempt scheduled by mistake would
    // come due here. The sync then flushes what was published, which makes the zero-wait lookup in
    // passed conclusive.
    rig.pass_pause();
    rig.sync("sync");
    EXPECT_EQ(rig.passed(mac, "state_changed"), std::nullopt);
    EXPECT_FALSE(rig.record(mac));

    // The worker is taken down before the log is counted, so that no line can still be added after
    // the checks.
    rig.rig.reset();
    EXPECT_GE(logs.count("[RadioWorker] cleanup skipped (already cleaned or not yet connected): " + mac), 1);
    EXPECT_EQ(logs.count("Scheduling reconnect attempt"), 0);
    EXPECT_EQ(logs.count("[RadioWorker] user disconnect done: " + mac), 1);
}

TEST(UserDisconnect, ADeviceWaitingForItsReconnectIsAnsweredAtOnceAndTheAttemptDropped) {
    LogCapture logs;
    ReconnectRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    rig.connect(sensor, "c1");
    sensor->drop_link();
    EXPECT_EQ(rig.next_event(mac), ReconnectRig::state(mac, "Disconnected"));
    ASSERT_TRUE(rig.attempt_scheduled(mac, 1));
    // Keeps its own handle on the scheduled task: the disconnect removes the record, and the task
    // could not be reached through it afterwards.
    const auto pending = rig.record(mac)->task;

    rig.rig->send(disconnect_cmd(mac, "d1"));
    EXPECT_EQ(rig.next_event(mac), positive_answer(mac, "d1"));  // no state message before it
    EXPECT_FALSE(rig.record(mac));
    // Waits, because the cancelled task may finish only after the answer has been sent.
    EXPECT_TRUE(eventually([&] { return pending->done(); }));
    rig.pass_pause();
    rig.sync("sync");
    EXPECT_EQ(rig.passed(mac, "state_changed"), std::nullopt);
    EXPECT_FALSE(rig.worker().user_disconnect_pending(mac));

    rig.rig.reset();
    EXPECT_EQ(logs.count("[RadioWorker] disconnect cmd while already Disconnected: " + mac), 2);  // info and controller
    EXPECT_EQ(logs.count("[RadioWorker] Cancelling pending reconnect for " + mac + " (user disconnect)"), 1);
    EXPECT_EQ(logs.count("Reconnecting " + mac), 0);
}

// The order of the cases matters: ensure_device_loops gives the device a loop, so the refusal for
// a device without one has to be tested first.
TEST(UserDisconnect, DevicesThatAreNotConnected) {
    ReconnectRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    // Never connected: the worker has no loop for it.
    rig.rig->send(disconnect_cmd(mac, "d0"));
    auto refused = rig.rig->answer("d0", kEventLimit);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["success"], false);
    EXPECT_EQ((*refused)["result"], "Device not connected");

    // A loop but no recorded state, and a disconnect already running: both answered true, no state message.
    rig.worker().ensure_device_loops(mac);
    // Without a cmd_id the answer cannot be looked up by id, so it is taken as the device's next
    // event and must carry a null cmd_id.
    rig.rig->send(Json{{"type", "disconnect"}, {"device_mac", mac}});
    auto without_id = rig.next_event(mac);
    ASSERT_TRUE(without_id);
    EXPECT_EQ(*without_id, (Json{{"type", "command_result"}, {"cmd_id", nullptr}, {"device_mac", mac},
                                 {"success", true}, {"result", true}}));
    // Only the state is set by hand and no teardown runs, so the answer to d2 has to come from the
    // recorded state alone.
    rig.core->devices().update(mac, [](DeviceEntry& e) { e.state = "Disconnecting"; });
    rig.rig->send(disconnect_cmd(mac, "d2"));
    EXPECT_EQ(rig.next_event(mac), positive_answer(mac, "d2"));
}

TEST(UserDisconnect, AConnectUnderWayIsEndedAndClosesItsLink) {
    LogCapture logs;
    ReconnectRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    auto faults = sensor->link_faults();
    faults.connect_hangs = true;
    sensor->set_link_faults(faults);
    rig.rig->send(ConnectionRig::connect_cmd(sensor, "c1"));
    // The disconnect may be sent only once the sensor holds the connect; sent earlier, it could be
    // handled before any connect is under way.
    ASSERT_TRUE(eventually([&] { return sensor->held_connects() == 1; }));

    rig.rig->send(disconnect_cmd(mac, "d1"));
    EXPECT_EQ(rig.next_event(mac), positive_answer(mac, "d1"));

    // Counted before the release, because "not connected" already holds while the connect hangs.
    // With a count of 0, the wait ends only when it is 1 and the link is down again.
    const uint64_t links = sensor->connections();
    ASSERT_TRUE(sensor->release_held_connect());
    EXPECT_TRUE(eventually([&] { return sensor->connections() == links + 1 && !sensor->connected(); }));
    // Lets the stale connect's work run out first, so that a state message it published would
    // precede the sync's answer.
    EXPECT_TRUE(eventually([&] { return rig.worker().ensure_vorlix_loop()->unfinished_task_count() == 0; }));
    rig.sync("sync");
    EXPECT_EQ(rig.passed(mac, "state_changed"), std::nullopt);  // never Connected nor Ready
    EXPECT_FALSE(rig.core->devices().has_client(mac));

    rig.rig.reset();
    EXPECT_EQ(logs.count("[RadioWorker] Stale connect completed for " + mac + ", tearing down"), 1);
}

TEST(UserDisconnect, ACancelThatMeetsARunningAttemptEndsItsConnect) {
    LogCapture logs;
    ReconnectRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    ASSERT_NO_FATAL_FAILURE(rig.hang_first_reconnect_attempt(sensor));

    // Unlike a user disconnect, this leaves the record in place, and the checks below read it.
    rig.rig->send(Json{{"type", "cancel_reconnect"}, {"cmd_id", "x1"}, {"device_mac", mac}});
    ASSERT_TRUE(rig.rig->answer("x1", kEventLimit));
    EXPECT_TRUE(eventually([&] { return !rig.record(mac)->task; }));
    EXPECT_FALSE(rig.record(mac)->watchdog);

    const uint64_t links = sensor->connections();
    ASSERT_TRUE(sensor->release_held_connect());
    EXPECT_TRUE(eventually([&] { return sensor->connections() == links + 1 && !sensor->connected(); }));
    rig.clock->advance(rig.reconnect->timing().watchdog);  // a disarmed watchdog stays silent
    rig.sync("sync");
    EXPECT_EQ(rig.passed(mac, "state_changed"), std::nullopt);
    // A second scheduling would have raised this to 2.
    EXPECT_EQ(rig.record(mac)->attempts, 1);

    rig.rig.reset();
    EXPECT_EQ(logs.count("Scheduling reconnect attempt 2"), 0);
    EXPECT_EQ(logs.count("forcing failure"), 0);
}

}  // namespace
}  // namespace sensor::testing
