// Connect and disconnect, init, battery and device information.
#include "session_test_support.h"

#include "sensor/base/common_tools/call_bridge.h"

namespace sensor::testing {
namespace {

// The answer limit follows the settings in force when a connect is made: 10 s with the fixture's
// defaults, 25 s once the backend is bumble, and 7 s with rudiz and timeout_seconds at 7. Both
// connect() and asyncConnect() are covered, so the two forms must keep using the same limit.
TEST(SessionConnect, SendsTheIdentityAndWaitsLongerUnderTheDongleBackend) {
    Reports states;
    SessionFixture f;
    f.session->setOnStateChanged([&](DeviceSession&, DeviceStateEx s) { states.add(to_string(s)); });
    // Set by hand, so that the check after connect() proves the call clears it: an explicit
    // connect drops a stream restore left over from an earlier link loss.
    f.core()._resume_pending.store(true);
    EXPECT_EQ(f.session->connect(), std::optional<bool>(true));
    EXPECT_FALSE(f.core()._resume_pending.load());
    // State callbacks run on another thread, so the list may be read only after this wait. No
    // worker message has been delivered yet: the session itself reports Connecting.
    ASSERT_TRUE(states.wait_for(1));
    EXPECT_EQ(states.items(), std::vector<std::string>{"DeviceStateEx.Connecting"});
    auto sent = f.worker->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].how, "async");
    EXPECT_EQ(sent[0].timeout, 10.0);
    Json expected = {{"type", "connect"},           {"device_address", kMac}, {"name", "Dev"},
                     {"service_data", Json::object()}, {"device_mac", kMac},     {"cmd_id", "id-1"}};
    EXPECT_EQ(sent[0].cmd, expected);  // key order included; no log or capture paths

    // Takes the session out of Connecting, so that the second connect starts from the same state
    // as the first.
    f.deliver(state_msg("Disconnected"));
    f.set_backend("bumble");
    EXPECT_EQ(f.session->asyncConnect().get(), std::optional<bool>(true));
    EXPECT_EQ(f.worker->sent().at(1).timeout, 25.0);
    EXPECT_EQ(f.core()._connect_timeout(), 25.0);
    f.set_backend("rudiz");
    f.timeout_seconds = 7;
    EXPECT_EQ(f.core()._connect_timeout(), 7.0);
}

// Two cases that end without a command: an up link gives true, a shut-down one false. The single
// count at the end covers both, because make_ready() only delivers states and sends nothing.
TEST(SessionConnect, NothingToDoWhenUpOrShutDown) {
    SessionFixture f;
    f.make_ready();
    f.core()._resume_pending.store(true);
    EXPECT_EQ(f.session->connect(), std::optional<bool>(true));
    // The restore mark goes even when connect() has nothing else to do.
    EXPECT_FALSE(f.core()._resume_pending.load());
    f.deliver(state_msg("Disconnected"));
    f.terminated = true;
    EXPECT_EQ(f.session->connect(), std::optional<bool>(false));
    // The refusal comes before the state moves; a session left in Connecting here would wait for a
    // worker message that no command had asked for.
    EXPECT_EQ(f.session->deviceState(), DeviceStateEx::Disconnected);
    EXPECT_EQ(f.worker->count(), 0u);
}

// Both replies make connect() return false, but they leave different states. An explicit
// success=false returns the session to Disconnected and reports the reason; an empty reply leaves
// the outcome open, so the state stays Connecting and no error is reported.
TEST(SessionConnect, RefusalEndsConnectingAndSaysWhyButNoAnswerKeepsIt) {
    SessionFixture f;
    Reports errors;
    f.session->setOnErrorCallback([&](DeviceSession&, const std::string& message) { errors.add(message); });
    f.worker->answer("connect", {{"success", false}, {"result", "No free BLE dongle"}});
    EXPECT_EQ(f.session->connect(), std::optional<bool>(false));
    EXPECT_EQ(f.session->deviceState(), DeviceStateEx::Disconnected);  // refused: no state message will come
    ASSERT_TRUE(errors.wait_for(1)) << "the false alone does not say why";
    EXPECT_EQ(errors.items(), std::vector<std::string>{"connect failed: No free BLE dongle"});

    f.worker->answer("connect", Json::object());  // no answer: the worker may still connect
    EXPECT_EQ(f.session->connect(), std::optional<bool>(false));
    EXPECT_EQ(f.session->deviceState(), DeviceStateEx::Connecting);
    EXPECT_EQ(errors.items().size(), 1u) << "no answer is no refusal";
    f.make_ready();  // its late Connected and Ready still count
    EXPECT_TRUE(f.session->isReady());
}

// Before any worker runs nothing can carry the connect: refused at once, never left
// Connecting (which an unanswered connect would be, for good).
TEST(SessionConnect, RefusedAtOnceWhileNoWorkerRuns) {
    SessionFixture f;
    // Both connect forms must check this before they touch the state or send anything, hence the
    // unchanged Disconnected and the count of zero below.
    f.worker->up = false;
    EXPECT_EQ(f.session->connect(), std::optional<bool>(false));
    EXPECT_EQ(f.session->asyncConnect().get(), std::optional<bool>(false));
    EXPECT_EQ(f.session->deviceState(), DeviceStateEx::Disconnected);
    EXPECT_EQ(f.worker->count(), 0u);
    EXPECT_TRUE(f.log.wait_for("connect refused: no worker runs yet; scan for the device first: " + kMac));
    // The refusal leaves nothing behind: the same session connects as soon as a worker is up.
    f.worker->up = true;
    EXPECT_EQ(f.session->connect(), std::optional<bool>(true));
}

TEST(SessionConnect, CaptureFileFromTheRememberedParameter) {
    // Pairs the remembered value with the path expected in the connect command. With nullopt the
    // key must be missing altogether, not present with a null value.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"False", std::nullopt}, {"", std::nullopt}, {"/tmp/x/data.bin", "/tmp/x/data.bin"}};
    for (const auto& [remembered, sent] : cases) {
        SCOPED_TRACE(remembered);
        SessionFixture f;
        f.make_ready();
        ASSERT_EQ(f.session->setParam("DEBUG_BLE_DATA_PATH", remembered), std::optional<std::string>("True"));
        // The path travels in the connect command, and connect() on a Ready session sends none, so
        // the link has to go down first. The remembered parameter must outlive that disconnect.
        f.deliver(state_msg("Disconnected"));
        ASSERT_EQ(f.session->connect(), std::optional<bool>(true));
        const Json cmd = f.worker->sent().back().cmd;
        if (sent) EXPECT_EQ(cmd.at("bin_export_path"), *sent);
        else EXPECT_FALSE(cmd.contains("bin_export_path"));
    }
}

TEST(SessionConnect, OpensTheDeviceLogWhenDebugAndFileOutputAreOn) {
    SessionFixture f({.file_output = true});
    ASSERT_EQ(f.session->connect(), std::optional<bool>(true));
    const Json cmd = f.worker->sent().back().cmd;
    ASSERT_TRUE(cmd.contains("profile_log_path"));
    const std::string path = cmd["profile_log_path"];
    // The path handed to the worker must be the one TraceLog holds for this address, or the two
    // sides would write to different files.
    EXPECT_EQ(TraceLog::get_profile_log_path(kMac), std::optional<std::string>(path));
    // rfind with position 0 can match only at the start, so a result of 0 means the file name
    // begins with this prefix.
    EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("Dev_log_", 0), 0u);
}

// Even with no link up, the worker is told to cancel reconnecting first and then to disconnect.
// Both go out as "fire" instead of the "async" used for a streaming device, and the call still
// gives true.
TEST(SessionDisconnect, WhenNotUpOnlyTheIntentGoesOut) {
    SessionFixture f;
    f.core()._resume_pending.store(true);
    EXPECT_EQ(f.session->disconnect(), std::optional<bool>(true));
    EXPECT_FALSE(f.core()._resume_pending.load());
    EXPECT_EQ(f.worker->types(), (std::vector<std::string>{"cancel_reconnect/fire", "disconnect/fire"}));
    // The type is copied from the command itself, so the comparison really checks that device_mac
    // is the only other key.
    for (const auto& s : f.worker->sent()) EXPECT_EQ(s.cmd, (Json{{"type", s.cmd["type"]}, {"device_mac", kMac}}));
    EXPECT_TRUE(f.log.wait_for("disconnect: already DeviceStateEx.Disconnected, forwarding intent only: " + kMac));
    EXPECT_EQ(f.log.level_of("disconnect: already DeviceStateEx.Disconnected, forwarding intent only: " + kMac),
              LEVEL_INFO);
}

TEST(SessionDisconnect, StreamingDeviceIsStoppedFirst) {
    Reports transfer;
    SessionFixture f;
    f.session->setOnDataTransferStateChange([&](DeviceSession&, bool on) { transfer.add(on ? "on" : "off"); });
    f.make_streaming();
    // Drops the commands make_streaming() caused, leaving only what the disconnect sends in the
    // list checked below.
    f.worker->clear();
    EXPECT_EQ(f.session->asyncDisconnect().get(), std::optional<bool>(true));
    EXPECT_EQ(f.worker->types(), (std::vector<std::string>{"cancel_reconnect/fire", "stop_notification/async",
                                                           "disconnect/async"}));
    EXPECT_FALSE(f.session->hasInited());
    EXPECT_FALSE(f.session->isDataTransfering());
    // One report for the start and one for the stop. Only their number is checked, since the
    // callback pool may run them in either order.
    ASSERT_TRUE(transfer.wait_for(2));
}

TEST(SessionDisconnect, WithoutAProxyNothingIsSent) {
    SessionFixture f({.with_worker = false});
    f.make_ready();
    // Set directly, as there is no worker to answer an init. The disconnect must still clear this
    // local flag although it has nobody to send to.
    f.core()._has_inited.store(true);
    EXPECT_EQ(f.session->disconnect(), std::optional<bool>(true));
    EXPECT_FALSE(f.session->hasInited());
    EXPECT_EQ(f.worker->count(), 0u);
}

// Only a successful init on a Ready link stores its results: the flag, the device information and
// the argument pair (packageSampleCount, powerRefreshInterval). After the failed init(8, 1) the
// pair is therefore still (32, 60000).
TEST(SessionInit, RecordsTheDeviceAndItsArguments) {
    SessionFixture f;
    f.deliver(state_msg("Connected"));
    EXPECT_EQ(f.session->init(16, 0), std::optional<bool>(false));  // not Ready yet
    EXPECT_EQ(f.worker->count(), 0u);
    f.deliver(state_msg("Ready"));
    f.worker->answer("init", {{"success", true}, {"result", true}, {"device_info", {{"DeviceName", "Band"}, {"MTUSize", 247}}}});
    EXPECT_EQ(f.session->init(32, 60000), std::optional<bool>(true));
    const auto sent = f.worker->sent().back();
    EXPECT_EQ(sent.cmd["package_sample_count"], 32);
    EXPECT_EQ(sent.cmd["power_refresh_interval"], 60000);
    EXPECT_EQ(sent.timeout, 20.0);
    EXPECT_TRUE(f.session->hasInited());
    ASSERT_TRUE(f.session->getDeviceInfo());
    EXPECT_EQ(f.session->getDeviceInfo()->DeviceName, "Band");
    EXPECT_EQ(*f.core()._last_init_args.load(), std::make_pair(32, 60000));
    EXPECT_TRUE(f.log.wait_for("init called: " + kMac + " packageSampleCount=32 powerRefreshInterval=60000"));

    // A failure leaves what the success stored.
    f.worker->answer("init", {{"success", false}, {"result", "Not connected"}});
    EXPECT_EQ(f.session->asyncInit(8, 1).get(), std::optional<bool>(false));
    EXPECT_TRUE(f.session->hasInited());
    EXPECT_EQ(f.session->getDeviceInfo()->DeviceName, "Band");
    EXPECT_EQ(*f.core()._last_init_args.load(), std::make_pair(32, 60000));
    EXPECT_EQ(f.worker->types().back(), "init/async");

    f.deliver(state_msg("Disconnected"));
    EXPECT_FALSE(f.session->getDeviceInfo());  // still stored, but not for this link
    EXPECT_TRUE(f.core()._device_info.load());
}

// A batch size no batch can be cut by, or one a capture cannot store, is refused before
// anything is sent: the device's data would otherwise never arrive, or replay otherwise.
TEST(SessionInit, RefusesABatchSizeOutsideOneTo65535) {
    SessionFixture f;
    f.make_ready();
    // Values on both sides of the range: 0 and -1 below it, 65536 just above, INT32_MAX far above.
    // The limit itself, 65535, is accepted further down.
    for (const int count : {0, -1, 65536, INT32_MAX}) {
        EXPECT_EQ(f.session->init(count, 0), std::optional<bool>(false)) << count;
        EXPECT_TRUE(f.log.wait_for("init refused: packageSampleCount " + std::to_string(count) +
                                   " is outside 1 to 65535"))
            << count;
    }
    EXPECT_EQ(f.worker->count(), 0u);
    EXPECT_FALSE(f.session->hasInited());
    f.worker->answer("init", {{"success", true}, {"result", true}});
    EXPECT_EQ(f.session->init(DeviceSession::kMaxPackageSampleCount, 0), std::optional<bool>(true));
    EXPECT_EQ(f.worker->sent().back().cmd["package_sample_count"], 65535);
}

// The same failed init runs twice, and only the restore mark differs. Without it the caller just
// gets false; with it the session also drops the link.
TEST(SessionInit, FailureDuringARestoreDropsTheLinkAtOnce) {
    SessionFixture f;
    f.make_ready();
    // This answer stays in force until replaced, so it serves both init calls below.
    f.worker->answer("init", {{"success", false}, {"result", "boom"}});
    EXPECT_EQ(f.session->init(16, 0), std::optional<bool>(false));
    EXPECT_EQ(f.worker->count(), 1u);  // no mark: no link drop
    f.core()._resume_pending.store(true);
    EXPECT_EQ(f.session->init(16, 0), std::optional<bool>(false));
    EXPECT_EQ(f.worker->types().back(), "force_link_drop/fire");
    EXPECT_EQ(f.worker->sent().back().cmd, (Json{{"type", "force_link_drop"}, {"device_mac", kMac}}));
    EXPECT_TRUE(f.log.wait_for("autoReconnect: force link drop (init failed during recovery) for " + kMac));
    EXPECT_EQ(f.log.level_of("autoReconnect: force link drop (init failed during recovery) for " + kMac), LEVEL_WARNING);
}

// No answer is kept apart from a failure: the result is nullopt instead of false, and the failure
// path that sends force_link_drop is not taken.
TEST(SessionInit, AWorkerThatNeverAnswersGivesNoResultAndNoLinkDrop) {
    // Shortened bridge limit; the command's own limit stays the longer one.
    SessionFixture f({.adjust = [](auto& o) { o.timing.init_bridge_limit = 200ms; }});
    f.core()._resume_pending.store(true);
    f.make_ready();
    f.worker->hold("init");
    EXPECT_EQ(f.session->init(16, 0), std::nullopt);
    // The caller gives up at the limit; the loop cancels the operation a moment later.
    ASSERT_TRUE(wait_until([] { return common_tools::shared_bridge().running_task_count() == 0; }));
    // Released only once no bridge task is left; earlier, the answer could still reach the running
    // operation and be recorded as a successful init.
    f.worker->release("init");
    EXPECT_EQ(f.worker->types(), std::vector<std::string>{"init/async"});
    EXPECT_FALSE(f.session->hasInited());
}

// The cached level and the queried one are separate. A query before init gives -1 without a
// command; later the worker's answer is returned as it is, and the cache follows its own rule.
TEST(SessionBattery, CachedLevelAndTheQuery) {
    SessionFixture f;
    f.make_ready();
    EXPECT_EQ(f.session->asyncGetBatteryLevel().get(), std::optional<int>(-1));  // not initialised
    EXPECT_EQ(f.worker->count(), 0u);
    f.session->init(16, 0);
    // Puts 80 in the cache. The answer of 78 is only 2 lower, too little to replace it, so the
    // query returns 78 while getBatteryLevel() stays at 80.
    f.deliver({{"type", "power_changed"}, {"power", 80}});
    f.worker->answer("get_battery", {{"success", true}, {"result", 78}});
    // The answer's level even within the band that keeps the cached one.
    EXPECT_EQ(f.session->asyncGetBatteryLevel().get(), std::optional<int>(78));
    EXPECT_EQ(f.session->getBatteryLevel(), 80);
    // A failed query gives -1 to its caller only; the cached 80 must survive it.
    f.worker->answer("get_battery", {{"success", false}, {"result", -1}});
    EXPECT_EQ(f.session->asyncGetBatteryLevel().get(), std::optional<int>(-1));
    f.deliver(state_msg("Disconnected"));
    EXPECT_EQ(f.session->getBatteryLevel(), 80);  // never reset
}

}  // namespace
}  // namespace sensor::testing
