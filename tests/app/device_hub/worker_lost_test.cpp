// The worker process ending under the kit (killed, crashed) and a worker given a setting it
// refuses: the application hears of it at once, and the next call gets a working worker.
#include <csignal>
#include <future>

#include "sensor/app/device_hub/hub_worker_restart.h"
#include "tests/app/device_hub/replay_support.h"
#include "tests/support/kit_e2e.h"

namespace sensor::e2e {
namespace {

using State = DeviceStateEx;

// Long enough that a call returning at all was answered, never timed out: the test's own
// limits (kLimit) end first.
constexpr int kEndlessScanMs = 600'000;

pid_t the_worker() {
    std::vector<pid_t> workers;
    EXPECT_TRUE(eventually([&] { return (workers = child_pids()).size() == 1; }));
    return workers.empty() ? 0 : workers.front();
}

// Kills the worker and waits until it is gone (reaped by the kit).
void kill_worker(pid_t pid) {
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return !process_exists(pid); }));
}

template <typename T>
bool finishes(std::future<T>& call) {
    return call.wait_for(kLimit) == std::future_status::ready;
}

TEST(WorkerLost, AScanWaitingForTheWorkerAnswersAtOnceAndTheNextScanStartsANewOne) {
    LogLines log;
    Kit kit;
    auto scan = std::async(std::launch::async, [&] { return kit.hub().scan(kEndlessScanMs); });
    const pid_t first = the_worker();
    kill_worker(first);
    ASSERT_TRUE(finishes(scan)) << log.text();
    EXPECT_TRUE(scan.get().empty());
    EXPECT_TRUE(log.wait_for("WorkerProxy", "Worker process lost: signal 9")) << log.text();

    auto found = kit.find({kHeadband});
    ASSERT_EQ(found.size(), 1u) << log.text();
    const pid_t second = the_worker();
    EXPECT_NE(second, first);
}

TEST(WorkerLost, AStreamingSessionDisconnectsWithTheWorkersEndAndTheKitRestoresItThroughANewWorker) {
    LogLines log;
    Kit kit;
    auto sessions = kit.find({kHeadband});
    ASSERT_EQ(sessions.size(), 1u);
    auto& headband = sessions[0];
    SessionWatch watch(headband);
    Events errors_changed;
    std::vector<std::string> errors;
    headband->setOnErrorCallback([&](DeviceSession&, const std::string& text) {
        errors_changed.change([&] { errors.push_back(text); });
    });
    ASSERT_EQ(headband->connect(), std::optional<bool>(true)) << log.text();
    ASSERT_EQ(headband->init(10, 0), std::optional<bool>(true)) << log.text();
    ASSERT_EQ(headband->startDataNotification(), std::optional<bool>(true)) << log.text();

    // Each end is a lost link: the kit starts a new worker, connects the device through it
    // and restores the stream, until the third end within a minute, after which it gives up.
    for (int end = 1; end <= device_hub::kWorkerEndsToGiveUp; ++end) {
        SCOPED_TRACE(end);
        ASSERT_TRUE(watch.wait_for_samples(SignalKind::NTF_EEG, 100)) << log.text();
        const pid_t worker = the_worker();
        kill_worker(worker);
        ASSERT_TRUE(watch.wait_for_state(State::Disconnected, size_t(end))) << log.text();
        const bool last = end == device_hub::kWorkerEndsToGiveUp;
        const std::string said = last ? "Worker process ended: signal 9; " + std::string(device_hub::kWorkerNotRestartedText)
                                      : "Worker process ended: signal 9";
        EXPECT_TRUE(errors_changed.wait([&] { return errors.size() >= size_t(end); })) << log.text();
        {
            std::lock_guard lock(errors_changed.mutex());
            EXPECT_EQ(errors.back(), said);
        }
        if (last) break;
        ASSERT_TRUE(watch.wait_for_state(State::Ready, size_t(end) + 1)) << log.text();
        EXPECT_NE(the_worker(), worker);
        watch.forget_data();
    }
    EXPECT_EQ(headband->deviceState(), State::Disconnected);
    EXPECT_FALSE(headband->isDataTransfering());

    // The application can still go on by itself: its next call starts a new worker.
    ASSERT_EQ(kit.find({kHeadband}).size(), 1u) << log.text();
    ASSERT_EQ(headband->connect(), std::optional<bool>(true)) << log.text();
    EXPECT_EQ(headband->deviceState(), State::Ready);
}

// A replay the worker can no longer carry out fails: no session is handed back as if
// it might still run (an application, and `kelvana replay`, took that for a replay done).
TEST(WorkerLost, AReplayWaitingForTheWorkerReturnsAtOnceAndFails) {
    LogLines log;
    testing::ReplayFolder files;
    // Ten minutes of capture in real time, a record every 0.1 s (a replay cuts longer gaps):
    // the call's own limit is longer than the test's.
    const auto ten_minutes = [&](const std::string& name, const std::string& mac) {
        capture_fixture::CaptureBuilder c;
        c.config(testing::kT0, capture_fixture::replay_config(mac));
        for (std::uint16_t i = 0; i < 6000; ++i)
            c.data(testing::kT0 + 10 + 100u * i, capture_fixture::eeg_package_8bit(i, {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}}));
        return files.write(name, c);
    };
    const auto path = ten_minutes("long.bin", kHeadband);
    const auto other_path = ten_minutes("other.bin", "C0:4B:10:00:00:02");
    for (const bool grouped : {false, true}) {
        Kit kit({.scenario = "empty"});
        auto session = kit.hub().requireSensor(BLEDevice("", kHeadband, 0));
        SessionWatch watch(session);
        auto replay = std::async(std::launch::async, [&] {
            if (!grouped) return std::vector<DeviceSessionPtr>{kit.hub().replayBinFile(path, session, true)};
            return kit.hub().multiReplayBinFile({path, other_path}, std::nullopt, true);
        });
        ASSERT_TRUE(watch.wait_for_samples(SignalKind::NTF_EEG, 25)) << log.text();
        kill_worker(the_worker());
        ASSERT_TRUE(finishes(replay)) << log.text();
        for (const auto& returned : replay.get()) EXPECT_EQ(returned, nullptr) << "grouped " << grouped;
        EXPECT_FALSE(session->isDataTransfering());
        const std::string op = grouped ? "multiReplayBinFile" : "replayBinFile";
        EXPECT_TRUE(log.wait_for("DeviceHub", op + ": the worker process ended during the replay")) << log.text();
    }
}

TEST(WorkerRefusesItsSetting, AMalformedFaultSettingFailsEveryScanAtOnceAndTheWorkerStays) {
    for (const std::string faults : {"garbage", "drop_after_connect_ms@ZZ=100"}) {
        SCOPED_TRACE(faults);
        LogLines log;
        Kit kit({.scenario = "headband", .faults = faults});
        for (int round = 0; round < 2; ++round) {
            auto scan = std::async(std::launch::async, [&] { return kit.hub().scan(kEndlessScanMs); });
            ASSERT_TRUE(finishes(scan)) << log.text();
            EXPECT_TRUE(scan.get().empty());
        }
        const auto lines = log.lines("DeviceHub");
        const auto refused = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind("scan failed: scan_once failed: KELVANA_SIM_FAULTS: bad entry \"" + faults + "\"", 0) == 0;
        });
        EXPECT_NE(refused, lines.end()) << log.text();
        EXPECT_EQ(child_pids().size(), 1u);  // the same worker answered both scans
        const auto proxy_lines = log.lines("WorkerProxy");
        EXPECT_EQ(std::count_if(proxy_lines.begin(), proxy_lines.end(),
                                [](const std::string& l) { return l.rfind("Worker process lost", 0) == 0; }),
                  0);
    }
}

}  // namespace
}  // namespace sensor::e2e
