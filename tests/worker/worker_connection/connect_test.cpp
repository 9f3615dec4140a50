// The "connect" command over the simulated radio, through the real device client.
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "tests/worker/radio_worker/log_capture.h"
#include "tests/worker/worker_connection/connection_rig.h"

namespace sensor::testing {
namespace {
namespace rw = radio_worker;

// The complete answer expected for a refused connect. Tests compare it whole, so an extra field
// such as chip_type would fail them; with ordered_json the order of the keys counts too.
Json failure(const std::string& cmd_id, const std::string& mac, const std::string& text) {
    return Json{{"type", "command_result"}, {"cmd_id", cmd_id}, {"device_mac", mac}, {"success", false}, {"result", text}};
}

// Each case uses a fresh rig, so the epoch and the sensor's link count start anew. The third case
// takes the zaq sensor but replaces its service data with both family services, RFSTAR listed
// first, and still expects chip type 0: the order of the keys does not decide.
TEST(ConnectCommand, ConnectedThenReadyThenTheAnswerWithTheChipTypeOfTheAdvertisedFamily) {
    struct Case {
        const char* name;
        int sensor;       // index in the mixed scenario
        Json service_data;  // null: as the sensor advertises
        int chip_type;
    };
    const Case cases[] = {
        {"zaq", 0, nullptr, 0},
        {"rfstar", 1, nullptr, 1},
        // Both families advertised: the ZAQ service decides.
        {"both", 0, Json{{rw::RFSTAR_SERVICE_GUID, ""}, {rw::SERVICE_GUID, ""}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionRig rig;
        auto sensor = rig.radio->sensors()[c.sensor];
        const std::string mac = sensor->address();
        Json cmd = ConnectionRig::connect_cmd(sensor, "c1");
        // Null stands for no override; an empty object would be a different input, one that names
        // no family.
        if (!c.service_data.is_null()) cmd["service_data"] = c.service_data;
        rig.rig->send(cmd);
        EXPECT_EQ(rig.expect_connected(mac), (Json{{"type", "command_result"},
                                                    {"cmd_id", "c1"},
                                                    {"device_mac", mac},
                                                    {"success", true},
                                                    {"result", true},
                                                    {"chip_type", c.chip_type}}));
        EXPECT_TRUE(sensor->connected());
        EXPECT_EQ(rig.core->devices().connected_macs(), std::vector<std::string>{mac});

        // Connected already: answered true at once, no chip type, no state change, no new epoch.
        rig.rig->send(ConnectionRig::connect_cmd(sensor, "c2"));
        EXPECT_EQ(rig.next_event(mac),
                  (Json{{"type", "command_result"}, {"cmd_id", "c2"}, {"device_mac", mac}, {"success", true}, {"result", true}}));
        // The epoch is still 1 and the sensor has counted one link, so the second command was
        // answered from the existing connection without opening another.
        EXPECT_EQ(rig.core->devices().get(mac)->connect_epoch, 1);
        EXPECT_EQ(sensor->connections(), 1u);
    }
}

// A dongle backend whose pool has nothing to lend.
struct NoFreeDongle : DongleSeam {
    // Claims the user-space path, so the connect has to ask for a dongle; both halves of the
    // assignment are empty, which is the refusal under test.
    bool user_space() const override { return true; }
    Assignment assign(const std::string&) override { return {std::nullopt, std::nullopt}; }
};

// A dongle backend that lends a dongle it has no loop for.
struct DongleWithoutLoop : DongleSeam {
    bool user_space() const override { return true; }
    // The assignment itself succeeds, so the connect gets one step further than with an empty pool
    // and then holds a dongle it must give back. release() notes each return for the check at the
    // end of the test.
    Assignment assign(const std::string&) override { return {"usb:0", ble::ClientKwargs{}}; }
    void release(const std::string& mac) override {
        // The worker calls release() while the test runs on its own thread, so the list is
        // guarded.
        std::lock_guard lock(mutex);
        released.push_back(mac);
    }
    std::mutex mutex;
    std::vector<std::string> released;
};

// Every case sets a user disconnect intent before connecting. Although the connect fails, the
// intent must be gone afterwards, and the reconnect record must hold this very command with its
// attempts at 0: the refusal comes after that bookkeeping, not instead of it.
TEST(ConnectCommand, FailsFastWithItsTextAndStillRefreshesTheReconnectRecord) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::shared_ptr<DongleSeam> dongles;
        const char* answer;
        const char* warning;
        int log_lines = 1;  // the warning, and the controller line where there is one
    };
    // Held outside the table so that its list of returned dongles can still be read once the rigs
    // are gone.
    auto dongle_without_loop = std::make_shared<DongleWithoutLoop>();
    const Case cases[] = {
        {"no family", [](Json& cmd) { cmd["service_data"] = Json{{"0000180f-0000-1000-8000-00805f9b34fb", ""}}; },
         nullptr, "Invalid device service uuid", "connect failed fast: invalid device service uuid: "},
        {"family value null", [](Json& cmd) { cmd["service_data"] = Json{{rw::SERVICE_GUID, nullptr}}; }, nullptr,
         "Invalid device service uuid", "connect failed fast: invalid device service uuid: "},
        {"not scanned", [](Json& cmd) { cmd["device_mac"] = "00:00:00:00:00:01"; }, nullptr,
         "Device not found in scanned devices", "connect failed fast: device not found in scanned devices: "},
        {"no free dongle", [](Json&) {}, std::make_shared<NoFreeDongle>(), "No free BLE dongle",
         "connect failed fast: no free BLE dongle: ", 2},
        {"dongle without loop", [](Json&) {}, dongle_without_loop, "Dongle loop unavailable",
         "connect failed fast: dongle loop unavailable: "},
    };
    std::string zaq_mac;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        ConnectionRig rig(quick_connection_timing(), c.dongles);
        zaq_mac = rig.zaq()->address();
        Json cmd = ConnectionRig::connect_cmd(rig.zaq(), "f1");
        c.change(cmd);
        // Read only after the change has been applied, because the "not scanned" case replaces the
        // address, and the answer, the record and the log line all go by the new one.
        const std::string mac = cmd["device_mac"];
        rig.worker().add_user_disconnect_intent(mac);
        rig.rig->send(cmd);
        EXPECT_EQ(rig.next_event(mac), failure("f1", mac, c.answer));
        EXPECT_FALSE(rig.zaq()->connected());
        const auto entry = rig.core->devices().get(mac);
        ASSERT_TRUE(entry && entry->reconnect);
        EXPECT_EQ(entry->reconnect->cmd, cmd);
        EXPECT_EQ(entry->reconnect->attempts, 0);
        EXPECT_FALSE(rig.worker().user_disconnect_pending(mac));
        // The worker is ended before the lines are counted, so that a line logged just after the
        // answer is not missed.
        rig.rig.reset();
        EXPECT_EQ(logs.count(c.warning + mac), c.log_lines);
    }
    // The case with this pool is the last in the table, so zaq_mac holds its address here. One
    // entry means the dongle was handed back once, neither kept nor released twice.
    EXPECT_EQ(dongle_without_loop->released, std::vector<std::string>{zaq_mac});
}

// Calls the connect sequence directly, with epoch 1, on a loop made for this test instead of
// sending a connect command. The scratch loop has to be stopped before its thread is joined, since
// the thread runs that loop.
TEST(ConnectCommand, WithoutItsLoopsTheSequenceAnswersEventLoopsNotInitialized) {
    ConnectionRig rig;
    auto scratch = EventLoop::create("scratch");
    auto thread = start_loop_thread(scratch, "scratch");
    Json cmd = ConnectionRig::connect_cmd(rig.zaq(), "l1");
    scratch->spawn(do_connect_inner(rig.core, rig.worker(), cmd, 1)).get(kEventLimit);
    EXPECT_EQ(rig.answer("l1"), failure("l1", rig.zaq()->address(), "Event loops not initialized"));
    scratch->stop();
    thread.join_for(2s);
}

TEST(ConnectCommand, ALinkTheSensorRefusesIsAnsweredWithTheClientsErrorAndNoState) {
    ConnectionRig rig;
    const std::string mac = rig.zaq()->address();
    rig.zaq()->set_refuse_connections(true);
    rig.rig->send(ConnectionRig::connect_cmd(rig.zaq(), "r1"));
    // The failure is the device's first event, so no Connected went out before it. The registry
    // does have an entry for the device, but its state was never set.
    EXPECT_EQ(rig.next_event(mac), failure("r1", mac, "connection refused by " + mac));
    EXPECT_TRUE(rig.core->devices().connected_macs().empty());
    EXPECT_EQ(rig.core->devices().get(mac)->state, "");
}

// The first connect is held by the sensor until the limit passes. The time-out raises the epoch
// from 1 to 2, so when the held connect completes later it belongs to an old epoch, and its link
// must be closed without another answer.
TEST(ConnectCommand, PastItsLimitAConnectIsAnsweredOnceAndItsLateLinkIsClosed) {
    LogCapture logs;
    auto timing = quick_connection_timing();
    timing.connect_timeout = 3s;  // long enough for the later connect on a loaded machine
    ConnectionRig rig(timing);
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    sensor->set_link_faults({.connect_hangs = true});
    rig.rig->send(ConnectionRig::connect_cmd(sensor, "t1"));
    EXPECT_EQ(rig.next_event(mac), failure("t1", mac, "Connect timeout"));
    EXPECT_EQ(rig.core->devices().get(mac)->connect_epoch, 2);  // one by the connect, one by its time-out

    // The held connect completes after all: its link comes up and is closed again.
    sensor->set_link_faults({});
    // Clearing the fault lets later connects through but does not free the one already held; that
    // takes the explicit release.
    ASSERT_TRUE(eventually([&] { return sensor->held_connects() == 1; }));
    ASSERT_TRUE(sensor->release_held_connect());
    // One link counted and none connected now: the late link did come up and was then closed.
    // Checking only that the sensor is not connected would pass before the release had any effect.
    ASSERT_TRUE(eventually([&] { return sensor->connections() == 1 && !sensor->connected(); }));

    // The device connects again, and the first command never got a second answer.
    rig.rig->send(ConnectionRig::connect_cmd(sensor, "t2"));
    EXPECT_EQ(rig.expect_connected(mac).value("cmd_id", ""), "t2");
    // The time-out answer was already taken by next_event. A zero limit searches only the messages
    // set aside while waiting for t2, where a second answer to t1 would be.
    EXPECT_EQ(rig.rig->answer("t1", 0ms), std::nullopt);
    rig.rig.reset();
    EXPECT_EQ(logs.count("[RadioWorker] _do_connect timeout: " + mac), 1);
    EXPECT_EQ(logs.count("[RadioWorker] connect timeout (3.0s): " + mac), 1);
}

// Both connects are held at once: o1 runs with epoch 1 and o2 raises it to 2. Releasing o1 first
// makes it finish with an outdated epoch, so its link is torn down silently; o2 then finishes with
// the current epoch and is answered.
TEST(ConnectCommand, OfTwoOverlappingConnectsTheSupersededOneTearsItsLinkDownUnanswered) {
    LogCapture logs;
    ConnectionRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    sensor->set_link_faults({.connect_hangs = true});
    rig.rig->send(ConnectionRig::connect_cmd(sensor, "o1"));
    // The first connect must be held before the second is sent, so that the first release below is
    // known to free o1.
    ASSERT_TRUE(eventually([&] { return sensor->held_connects() == 1; }));
    rig.rig->send(ConnectionRig::connect_cmd(sensor, "o2"));
    ASSERT_TRUE(eventually([&] { return sensor->held_connects() == 2; }));
    sensor->set_link_faults({});

    ASSERT_TRUE(sensor->release_held_connect());  // the first, now stale
    ASSERT_TRUE(eventually([&] { return sensor->connections() == 1 && !sensor->connected(); }));
    ASSERT_TRUE(sensor->release_held_connect());
    EXPECT_EQ(rig.expect_connected(mac).value("cmd_id", ""), "o2");
    EXPECT_EQ(rig.rig->answer("o1", 0ms), std::nullopt);
    EXPECT_EQ(rig.core->devices().get(mac)->connect_epoch, 2);
    rig.rig.reset();
    EXPECT_EQ(logs.count("[RadioWorker] Stale connect completed for " + mac + ", tearing down"), 1);
}

TEST(ConnectCommand, AClientLeftWithoutALiveLinkIsClosedSoTheNextConnectSucceeds) {
    ConnectionRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    // The link goes down at the central without a callback, while the sensor still holds it.
    sensor->set_link_faults({.silent_loss_after_connect = true});
    rig.rig->send(ConnectionRig::connect_cmd(sensor, "s1"));
    EXPECT_EQ(rig.next_event(mac), failure("s1", mac, "Connection failed"));
    // The worker saw a dead link, yet the sensor believed it was connected. That it no longer does
    // shows the client was closed on failure, which the second connect depends on.
    EXPECT_FALSE(sensor->connected());  // the sensor advertises again

    sensor->set_link_faults({});
    rig.rig->send(ConnectionRig::connect_cmd(sensor, "s2"));
    EXPECT_EQ(rig.expect_connected(mac).value("success", false), true);
}

// With a delay of 0ms the link falls while the client's own connect is still running, so the
// answer carries the client's error text, not the "Connection failed" given when a client returns
// without a live link.
TEST(ConnectCommand, ALinkThatDropsInsideTheClientConnectFailsWithTheClientsError) {
    ConnectionRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    sensor->set_link_faults({.drop_after_connect = 0ms});
    rig.rig->send(ConnectionRig::connect_cmd(sensor, "d1"));
    auto answer = rig.next_event(mac);
    ASSERT_TRUE(answer);
    // The first event being the answer shows that no Connected state was published for a link that
    // never became usable.
    EXPECT_EQ((*answer)["type"], "command_result");
    EXPECT_EQ((*answer)["success"], false);
    EXPECT_EQ((*answer)["result"], "link lost while connecting: " + mac);
    EXPECT_FALSE(sensor->connected());
    EXPECT_TRUE(rig.core->devices().connected_macs().empty());
}

TEST(ConnectCommand, ASequenceThatRaisesIsAnsweredWithTheErrorsText) {
    LogCapture logs;
    ConnectionRig rig;
    // Set before the command is sent, so no connect is running while the hook is replaced. The
    // text of the thrown error becomes the result of the answer, and the clean-up that follows
    // finds no registered connection and logs that it skipped.
    rig.core->prepare_client = [](RadioWorker&, vorlix::Vorlix&) { throw std::runtime_error("client set-up failed"); };
    const std::string mac = rig.zaq()->address();
    rig.rig->send(ConnectionRig::connect_cmd(rig.zaq(), "e1"));
    EXPECT_EQ(rig.next_event(mac), failure("e1", mac, "client set-up failed"));
    rig.rig.reset();
    EXPECT_EQ(logs.count("[RadioWorker] _do_connect failed: " + mac), 1);
    EXPECT_EQ(logs.count("[RadioWorker] cleanup skipped (already cleaned or not yet connected): " + mac), 1);
}

// A reconnect differs from a user's connect in what it leaves alone: the disconnect intent set
// here survives, where a user's connect clears it. The attempts stored as 3 must be 0 after the
// success.
TEST(ConnectCommand, AReconnectSettlesBeforeReadyKeepsTheUserIntentAndResetsItsAttemptsOnSuccess) {
    LogCapture logs;
    ConnectionRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    Json cmd = ConnectionRig::connect_cmd(sensor, "r1");
    rig.core->devices().update(mac, [&](DeviceEntry& entry) {
        entry.reconnect.emplace();
        entry.reconnect->cmd = cmd;
        entry.reconnect->attempts = 3;
    });
    rig.worker().add_user_disconnect_intent(mac);
    // Added after the record was filled, so the stored command lacks the flag and only the one
    // sent is marked as a reconnect.
    cmd["_is_reconnect"] = true;
    rig.rig->send(cmd);
    EXPECT_EQ(rig.expect_connected(mac).value("chip_type", -1), 0);
    EXPECT_EQ(rig.core->devices().get(mac)->reconnect->attempts, 0);
    EXPECT_TRUE(rig.worker().user_disconnect_pending(mac));
    rig.rig.reset();
    EXPECT_EQ(logs.count("[RadioWorker] reconnect settle 0.05s before Ready: " + mac), 1);
}

// The link is dropped between Connected and Ready. The clean-up publishes the Disconnected; the
// waiting connect must notice on waking that its device is gone and end without publishing
// anything more.
TEST(ConnectCommand, AReconnectWhoseLinkDropsInsideTheSettleEndsWithoutReadyOrAnswer) {
    LogCapture logs;
    auto timing = quick_connection_timing();
    timing.reconnect_settle = 2s;  // ample time to drop the link once Connected is seen
    ConnectionRig rig(timing);
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    Json cmd = ConnectionRig::connect_cmd(sensor, "r1");
    cmd["_is_reconnect"] = true;
    rig.rig->send(cmd);
    EXPECT_EQ(rig.next_event(mac), (Json{{"type", "state_changed"}, {"device_mac", mac}, {"state", "Connected"}}));
    sensor->drop_link();
    EXPECT_EQ(rig.next_event(mac), (Json{{"type", "state_changed"}, {"device_mac", mac}, {"state", "Disconnected"}}));
    // The connect command's task ends once the settle is over: the worker's main task is
    // then the only one left on its main loop.
    auto main_loop = rig.worker().main_event_loop();
    ASSERT_TRUE(eventually([&] { return main_loop->unfinished_task_count() == 1; }));
    // Used as a marker: its answer travels on the same results queue, so reading up to it sets
    // aside whatever the connect published earlier. The zero-limit search that follows then covers
    // all of that, and the marker's own address keeps it from matching.
    rig.rig->send(Json{{"type", "stop_replay_bin"}, {"cmd_id", "sync"}, {"device_mac", "sync"}});
    ASSERT_TRUE(rig.answer("sync"));
    EXPECT_EQ(rig.rig->wait_for([&](const Json& m) { return m.value("device_mac", Json()) == mac; }, 0ms), std::nullopt);
    rig.rig.reset();
    EXPECT_EQ(logs.count("reconnect settle aborted, device gone: " + mac), 2);  // info and controller
}

// The path has two receivers, the client's export hint and the data context's logging switch, and
// both must agree on whether there is a capture.
TEST(ConnectCommand, ACapturePathReachesTheClientAndTheDataContextAnEmptyOneNothing) {
    for (const std::string path : {"", "/tmp/kelvana_connect_capture.bin"}) {
        SCOPED_TRACE(path);
        ConnectionRig rig;
        auto sensor = rig.zaq();
        const std::string mac = sensor->address();
        Json cmd = ConnectionRig::connect_cmd(sensor, "b1");
        cmd["bin_export_path"] = path;
        rig.rig->send(cmd);
        ASSERT_EQ(rig.expect_connected(mac).value("success", false), true);
        const auto entry = rig.core->devices().get(mac);
        ASSERT_TRUE(entry && entry->client && entry->data_ctx);
        // An empty path means no capture, so the hint must be absent, not present and empty.
        const std::optional<std::string> expected = path.empty() ? std::nullopt : std::optional<std::string>(path);
        EXPECT_EQ(entry->client->_bin_export_path_hint, expected);
        EXPECT_EQ(entry->data_ctx->_data_log_enabled.load(), !path.empty());
    }
}

}  // namespace
}  // namespace sensor::testing
