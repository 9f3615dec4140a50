// A device the kit reconnects by itself comes back as the application left it: initialised,
// with every parameter set before (the capture path among them), streaming only where a stream
// ran and was not stopped. Each shape through the worker process and the simulated sensors,
// with a capture: the application's next start answers true and its capture holds that stream.
#include <csignal>

#include "sensor/base/trace_log/file_naming.h"
#include "sensor/capture/capture_info/capture_info.h"
#include "tests/support/kit_e2e.h"

namespace sensor::e2e {
namespace {

namespace fs = std::filesystem;
using State = DeviceStateEx;

struct ScratchDir {
    ScratchDir() : path(fs::temp_directory_path() / ("kelvana_restore_" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~ScratchDir() { fs::remove_all(path); }
    std::string file(const std::string& name) const { return (path / name).string(); }
    fs::path path;
};

class Errors {
public:
    explicit Errors(const DeviceSessionPtr& session) {
        session->setOnErrorCallback([r = _r](DeviceSession&, const std::string& text) {
            r->events.change([&] { r->texts.push_back(text); });
        });
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(_r->events.mutex());
        return _r->texts;
    }

private:
    struct Records {
        Events events;
        std::vector<std::string> texts;
    };
    std::shared_ptr<Records> _r = std::make_shared<Records>();
};

uint64_t now_ms() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

// The capture holds data recorded from `since_ms` on, for at least `seconds`.
::testing::AssertionResult records_since(const std::string& capture, uint64_t since_ms, double seconds) {
    const auto span = scan_bin_data_span(capture);
    if (!span) return ::testing::AssertionFailure() << capture << " holds no data record";
    const double recorded = double(span->last_ts) - double(std::max(span->first_ts, since_ms));
    if (span->last_ts < since_ms || recorded < seconds * 1000.0)
        return ::testing::AssertionFailure() << capture << " holds " << recorded / 1000.0 << " s from the start on";
    return ::testing::AssertionSuccess();
}

pid_t the_worker() {
    std::vector<pid_t> workers;
    EXPECT_TRUE(eventually([&] { return (workers = child_pids()).size() == 1; }));
    return workers.empty() ? 0 : workers.front();
}

// The headband, initialised with a sample rate and a capture path, never started; its link is
// lost (or its worker killed) and the kit reconnects it. The application starts as soon as it
// hears Ready.
TEST(RestoreEndToEnd, AnIdleSessionComesBackInitialisedWithItsParametersAndRecords) {
    for (const bool worker_killed : {false, true}) {
        SCOPED_TRACE(worker_killed ? "worker killed" : "link lost");
        LogLines log;
        ScratchDir dir;
        const std::string capture = dir.file("cap.bin");
        Kit kit;
        auto sessions = kit.find({kHeadband});
        ASSERT_EQ(sessions.size(), 1u);
        auto session = sessions[0];
        SessionWatch watch(session);
        Errors errors(session);
        ASSERT_EQ(session->connect(), std::optional<bool>(true)) << log.text();
        ASSERT_EQ(session->init(25, 0), std::optional<bool>(true));
        ASSERT_EQ(session->setParam("EEG_SAMPLE_RATE", "500"), std::optional<std::string>("OK"));
        ASSERT_EQ(session->setParam("DEBUG_BLE_DATA_PATH", capture), std::optional<std::string>("OK"));

        if (worker_killed) {
            const pid_t pid = the_worker();
            ASSERT_GT(pid, 0);
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
        } else {
            kit.drop_link(kHeadband);
        }
        ASSERT_TRUE(watch.wait_for_state(State::Ready, 2)) << log.text();
        const auto started = now_ms();
        ASSERT_EQ(session->startDataNotification(), std::optional<bool>(true)) << log.text();
        EXPECT_TRUE(session->hasInited());
        EXPECT_EQ(session->getParam("EEG_SAMPLE_RATE"), std::optional<std::string>("500"));
        // The worker's end moved the recording on to a continuation of the capture.
        const std::string recording = worker_killed ? sensor::capture_continuations(capture).at(0) : capture;
        EXPECT_EQ(session->getParam("DEBUG_BLE_DATA_PATH"), std::optional<std::string>(recording));
        ASSERT_TRUE(watch.wait_for_samples(SignalKind::NTF_EEG, 1000)) << log.text();
        EXPECT_EQ(watch.streams()[SignalKind::NTF_EEG].back().rate, 500.0);
        ASSERT_EQ(session->stopDataNotification(), std::optional<bool>(true));
        ASSERT_EQ(session->disconnect(), std::optional<bool>(true));
        ASSERT_TRUE(watch.wait_for_state(State::Disconnected, 2));
        EXPECT_TRUE(eventually([&] { return records_since(recording, started, 1.5); })) << records_since(recording, started, 1.5);
        const auto texts = errors.texts();
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("restore", 0) == 0; }), 0)
            << ::testing::PrintToString(texts);
    }
}

// A stream whose link is lost; the application stops it while the kit reconnects (the stop
// answers false and ends the stream's restart). The session comes back initialised and idle,
// and the application's next start records.
TEST(RestoreEndToEnd, AStopWhileTheKitReconnectsEndsOnlyTheStreamsRestart) {
    LogLines log;
    ScratchDir dir;
    const std::string capture = dir.file("cap.bin");
    // Every connect takes two seconds more: the stop surely comes before the reconnect's Ready.
    Kit kit({.faults = "connect_delay_ms@" + kHeadband + "=2000"});
    auto sessions = kit.find({kHeadband});
    ASSERT_EQ(sessions.size(), 1u);
    auto session = sessions[0];
    SessionWatch watch(session);
    ASSERT_EQ(session->connect(), std::optional<bool>(true)) << log.text();
    ASSERT_EQ(session->init(25, 0), std::optional<bool>(true));
    ASSERT_EQ(session->setParam("EEG_SAMPLE_RATE", "500"), std::optional<std::string>("OK"));
    ASSERT_EQ(session->setParam("DEBUG_BLE_DATA_PATH", capture), std::optional<std::string>("OK"));
    ASSERT_EQ(session->startDataNotification(), std::optional<bool>(true));
    ASSERT_TRUE(watch.wait_for_samples(SignalKind::NTF_EEG, 250)) << log.text();

    kit.drop_link(kHeadband);
    ASSERT_TRUE(watch.wait_for_state(State::Disconnected)) << log.text();
    EXPECT_EQ(session->stopDataNotification(), std::optional<bool>(false));
    ASSERT_TRUE(watch.wait_for_state(State::Ready, 2)) << log.text();
    ASSERT_TRUE(eventually([&] { return session->hasInited(); })) << log.text();
    EXPECT_FALSE(session->isDataTransfering());
    EXPECT_EQ(watch.transfer(), (std::vector<bool>{true, false}));

    const auto started = now_ms();
    ASSERT_EQ(session->startDataNotification(), std::optional<bool>(true)) << log.text();
    watch.forget_data();
    ASSERT_TRUE(watch.wait_for_samples(SignalKind::NTF_EEG, 1000)) << log.text();
    EXPECT_EQ(watch.streams()[SignalKind::NTF_EEG].back().rate, 500.0);
    ASSERT_EQ(session->stopDataNotification(), std::optional<bool>(true));
    ASSERT_EQ(session->disconnect(), std::optional<bool>(true));
    ASSERT_TRUE(watch.wait_for_state(State::Disconnected, 2));
    EXPECT_TRUE(eventually([&] { return records_since(capture, started, 1.5); })) << records_since(capture, started, 1.5);
}

// Three devices; one loses its link during their aligned start, which fails for it. The kit
// reconnects it initialised and with its capture path, and the next aligned start starts all
// three, that one recording too.
TEST(RestoreEndToEnd, ADeviceLostDuringAnAlignedStartTakesPartInTheNext) {
    LogLines log;
    ScratchDir dir;
    // The headband ends its link right after its first data notification, once.
    Kit kit({.faults = "drop_on_notification@" + kHeadband + "=1"});
    const std::vector<std::string> macs = {kRfstarHeadband, kHeadband, kArmband};
    auto sessions = kit.find(macs);
    ASSERT_EQ(sessions.size(), 3u) << log.text();
    auto lost = sessions[1];
    SessionWatch watch(lost);
    std::vector<std::string> captures;
    for (size_t i = 0; i < sessions.size(); ++i) {
        ASSERT_EQ(sessions[i]->connect(), std::optional<bool>(true)) << log.text();
        ASSERT_EQ(sessions[i]->init(10, 0), std::optional<bool>(true));
        captures.push_back(dir.file("cap" + std::to_string(i) + ".bin"));
        ASSERT_EQ(sessions[i]->setParam("DEBUG_BLE_DATA_PATH", captures.back()), std::optional<std::string>("OK"));
    }
    const auto first = kit.hub().multiStartDataNotification(sessions);
    EXPECT_FALSE(first.at(kHeadband)) << log.text();
    kit.hub().multiStopDataNotification(sessions);  // whichever of the others started
    ASSERT_TRUE(watch.wait_for_state(State::Ready, 2)) << log.text();
    ASSERT_TRUE(eventually([&] { return lost->hasInited(); })) << log.text();

    const auto started = now_ms();
    const auto second = kit.hub().multiStartDataNotification(sessions);
    for (const auto& mac : macs) EXPECT_TRUE(second.at(mac)) << mac << "\n" << log.text();
    watch.forget_data();
    ASSERT_TRUE(watch.wait_for_samples(SignalKind::NTF_EEG, 500)) << log.text();
    const auto stopped = kit.hub().multiStopDataNotification(sessions);
    for (const auto& mac : macs) EXPECT_TRUE(stopped.at(mac)) << mac;
    for (auto& s : sessions) ASSERT_EQ(s->disconnect(), std::optional<bool>(true));
    ASSERT_TRUE(watch.wait_for_state(State::Disconnected, 2));
    for (const auto& capture : captures)
        EXPECT_TRUE(eventually([&] { return records_since(capture, started, 1.0); })) << records_since(capture, started, 1.0);
}

}  // namespace
}  // namespace sensor::e2e
