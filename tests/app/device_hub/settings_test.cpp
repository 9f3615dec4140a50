// Log settings, the dongle setup check and shut-down.
#include <atomic>
#include <condition_variable>
#include <thread>

#include "tests/app/device_hub/hub_test_support.h"
#include "tests/app/device_hub/replay_support.h"

namespace sensor::testing {
namespace {

// Picks the commands sent with "fire", in sending order, and leaves out those sent in other ways,
// so a test can compare the list entry by entry.
std::vector<Json> fired(FakeHubPort& port) {
    std::vector<Json> out;
    for (const auto& s : port.worker.sent())
        if (s.how == "fire") out.push_back(s.cmd);
    return out;
}

TEST(HubLogSettings, ReachARunningWorkerOnlyAndCarryTheAppliedSettings) {
    HubFixture f;
    const auto dir = (f.log.dir() / "hub_logs").string();
    // Without a running worker the settings are applied to this process alone.
    f.hub->setLogPath(true, dir);
    f.hub->setDebugEnabled(true);
    EXPECT_TRUE(fired(*f.port).empty()) << "nothing is queued before the worker runs";
    EXPECT_EQ(TraceLog::get_log_dir(), dir);

    f.start_worker();
    f.hub->setDebugEnabled(true);
    const auto path = TraceLog::get_controller_log_path();
    ASSERT_TRUE(path.has_value());
    f.hub->setLogPath(false, "/elsewhere");
    auto sent = fired(*f.port);
    // Two commands, not four: the two settings made before the worker started are not sent later
    // either.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (Json{{"type", "set_debug_enabled"}, {"enabled", true}, {"controller_log_path", *path}}));
    // Switching file output off ignores the new path, so the command repeats the earlier directory
    // and carries a null log path.
    EXPECT_EQ(sent[1],
              (Json{{"type", "set_log_dir"}, {"dir", dir}, {"enabled", false}, {"controller_log_path", nullptr}}))
        << "the directory stays when file output goes off";
}

TEST(HubLogSettings, ApplicationLinesGoToTheCommonLogAtTheLevelOfTheirFirstLetter) {
    HubFixture f;
    // Spaces around the level and its case do not matter, so " e " is an error. An empty or
    // unknown level falls back to info.
    const std::vector<std::pair<std::string, int>> cases = {
        {"warning", LEVEL_WARNING}, {" e ", LEVEL_ERROR}, {"", LEVEL_INFO}, {"z", LEVEL_INFO}, {"debug", LEVEL_DEBUG}};
    for (const auto& [level, expected] : cases) {
        // The level is part of the text, so each case waits for a line of its own.
        const std::string text = "app line at '" + level + "'";
        f.hub->log(text, level);
        ASSERT_TRUE(f.log.wait_for(text, 1, "App")) << level;
        EXPECT_EQ(f.log.find(text, "App")->level, expected) << level;
    }
    TraceLog::assign_debug_enabled(false);
    f.hub->log("hidden", "D");
    // The marker is logged after the hidden line. Once it has arrived, the absence of the earlier
    // line means it was dropped and is not just late.
    f.hub->log("marker", "I");
    ASSERT_TRUE(f.log.wait_for("marker", 1, "App"));
    EXPECT_EQ(f.log.count("hidden", "App"), 0) << "debug lines need debug logging";
}

TEST(HubDongleCheck, RunsTheSetupOnlyWhileNothingIsConnected) {
    HubFixture f;
    // This answer stays set for the whole test, so a later "OK" shows that the setup was not run.
    f.setup_answer = "Error: permission denied";
    EXPECT_EQ(f.hub->checkSetupDongle(), "Error: permission denied");
    auto s = f.hub->requireSensor(BLEDevice("Dev", "AA:00:00:00:00:01", 0));
    f.start_worker();
    f.device_message("AA:00:00:00:00:01", {{"type", "state_changed"}, {"state", "Connecting"}});
    EXPECT_EQ(f.hub->checkSetupDongle(), "Error: permission denied") << "a connecting device is not connected";
    f.ready_session("AA:00:00:00:00:02");
    EXPECT_EQ(f.hub->checkSetupDongle(), "OK");
    f.dongles = {"usb:0", "usb:1"};
    // With two dongles present the number follows the OK.
    EXPECT_EQ(f.hub->checkSetupDongle(), "OK: 2");
}

TEST(HubTerminate, RunsItsStepsInOrderOnceAndKeepsTheRegistry) {
    HubFixture f;
    auto ready = f.ready_session("AA:00:00:00:00:01");
    auto idle = f.hub->requireSensor(BLEDevice("Dev", "AA:00:00:00:00:02", 0));
    // Drops the traffic that made the session ready, so what is read from `sent` below comes from
    // the shut-down.
    f.port->worker.clear();
    f.hub->terminate();
    f.hub->terminate();
    const auto calls = f.port->calls();
    // Calls made while the session became ready come earlier in the list, so only the last four
    // are compared. "stop" is there because this hub had a worker.
    const std::vector<std::string> tail(calls.end() - 4, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"kit terminated", "stop", "stop shared loop", "stop logs"}));
    EXPECT_EQ(f.port->count("stop logs"), 1);
    EXPECT_EQ(f.log.count("terminate called", "DeviceHub"), 1);
    // The ready session was disconnected and torn down between the flag and the worker's stop.
    std::vector<std::string> disconnects;
    // A command without a device_mac adds an empty string, so the list has one element for each
    // command sent. The size check at the end relies on that.
    for (const auto& s : f.port->worker.sent()) disconnects.push_back(s.cmd.value("device_mac", ""));
    EXPECT_NE(std::find(disconnects.begin(), disconnects.end(), "AA:00:00:00:00:01"), disconnects.end());
    EXPECT_EQ(std::find(disconnects.begin(), disconnects.end(), "AA:00:00:00:00:02"), disconnects.end());
    EXPECT_EQ(f.hub->getSensor("AA:00:00:00:00:01"), ready);
    EXPECT_EQ(f.hub->getSensor("AA:00:00:00:00:02"), idle);
    EXPECT_FALSE(f.core().worker_started());
    // After shut-down the log settings stay in this process.
    f.hub->setDebugEnabled(false);
    EXPECT_EQ(f.port->worker.sent().size(), disconnects.size());
}

TEST(HubTerminate, AHubThatNeverStartedItsWorkerStopsNoWorker) {
    HubFixture f;
    f.hub->terminate();
    // The whole list is compared here: the same steps as for a hub with a worker, without "stop".
    EXPECT_EQ(f.port->calls(), (std::vector<std::string>{"kit terminated", "stop shared loop", "stop logs"}));
}

// A worker started after the shut-down would run on with nobody to stop it: what would
// start one is refused, saying why, and nothing reaches the port. A continuous scan that
// ran until the shut-down has ended with it (it used to still report itself running, and
// startScan then answered true).
TEST(HubTerminate, NothingStartsTheWorkerAgainAfterwards) {
    HubFixture f;
    ReplayFolder files;
    // The capture is a real file on disk, so the replay calls cannot fail for want of one and hide
    // the refusal under test.
    const auto capture = files.write("a.bin", capture_of(kA, {10}));
    f.start_worker();
    ASSERT_TRUE(f.hub->startScan(100));
    ASSERT_TRUE(f.hub->isScanning());
    f.hub->terminate();
    EXPECT_FALSE(f.hub->isScanning());
    // asyncScan is followed by get(), so the refusal is caught whether it is thrown by the call or
    // handed over through the future.
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"scan", [&] { f.hub->scan(100); }},
        {"asyncScan", [&] { f.hub->asyncScan(100).get(); }},
        {"startScan", [&] { f.hub->startScan(100); }},
        {"replayBinFile", [&] { f.hub->replayBinFile(capture, nullptr, false); }},
        {"multiReplayBinFile", [&] { f.hub->multiReplayBinFile({capture}, std::nullopt, false); }},
    };
    for (const auto& [name, run] : operations) {
        try {
            run();
            ADD_FAILURE() << name << " ran after terminate";
        } catch (const std::logic_error& e) {
            // The exact text matters, since another logic_error would also land in this handler.
            EXPECT_STREQ(e.what(), device_hub::kTerminatedText) << name;
        }
    }
    // The single start and bind come from start_worker above; the refused operations added none.
    EXPECT_EQ(f.port->count("start"), 1);
    EXPECT_EQ(f.port->count("bind"), 1);
    EXPECT_FALSE(f.core().worker_started());
    EXPECT_FALSE(f.hub->isScanning());
}

TEST(HubTerminate, ConcurrentCallsDoTheWorkOnce) {
    HubFixture f;
    std::vector<std::thread> threads;
    // Four threads race to be the one that runs the shut-down, and its steps must still be noted
    // once.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { f.hub->terminate(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(f.port->count("kit terminated"), 1);
    EXPECT_EQ(f.port->count("stop logs"), 1);
}

// A callback shuts the kit down and main calls terminate() as well: main's call comes back
// only once the shut-down has ended (it used to return at once, and main then exited with
// the shut-down half done). A step of the shut-down that calls again returns at once.
TEST(HubTerminate, ALaterCallReturnsOnlyOnceTheShutDownHasEnded) {
    std::mutex mutex;
    std::condition_variable changed;
    bool in_last_step = false, release = false;
    // The hook needs the fixture, but the options are filled in while it is still being
    // constructed. The pointer is set right after that, before the first terminate().
    HubFixture* fixture = nullptr;
    HubFixture f([&](HubOptions& o) {
        o.shutdown.stop_logs = [&] {
            // If this nested call waited for the shut-down to end, it would wait for itself and
            // the test would hang here.
            fixture->hub->terminate();  // from within the shut-down itself
            std::unique_lock lock(mutex);
            in_last_step = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            // Noted only after the release, so its place in the call list marks the end of the
            // shut-down.
            fixture->port->note("stop logs");
        };
    });
    fixture = &f;
    std::thread callback([&] { f.hub->terminate(); });
    {
        std::unique_lock lock(mutex);
        // From here on the first terminate() is held inside its last step.
        changed.wait(lock, [&] { return in_last_step; });
    }
    // It also ends the spin loop below if the second call comes back too early, so that the test
    // fails and does not hang.
    std::atomic<bool> main_returned{false};
    std::thread main_thread([&] {
        f.hub->terminate();
        main_returned.store(true);
        f.port->note("main returned");
    });
    while (f.core()._terminate_waiters.load() == 0 && !main_returned.load()) std::this_thread::yield();
    EXPECT_FALSE(main_returned.load()) << "the second call returned while the shut-down was under way";
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    callback.join();
    main_thread.join();
    const auto calls = f.port->calls();
    const std::vector<std::string> tail(calls.end() - 2, calls.end());
    // "main returned" is noted after the second terminate() comes back, so this order proves that
    // the call outlasted the last step.
    EXPECT_EQ(tail, (std::vector<std::string>{"stop logs", "main returned"}));
    EXPECT_EQ(f.port->count("kit terminated"), 1);
}

}  // namespace
}  // namespace sensor::testing
