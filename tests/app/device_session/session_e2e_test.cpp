// One sensor's session end to end: the application's calls through the worker process to
// the simulated headband and its data back, and the restoration after an automatic
// reconnect.
#include <fstream>
#include <limits>

#include "kelvana/capture_formats.h"
#include "tests/support/kit_e2e.h"

namespace sensor::e2e {
namespace {

using State = DeviceStateEx;

bool contains_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    auto at = lines.begin();
    for (const auto& w : wanted) {
        at = std::find(at, lines.end(), w);
        if (at == lines.end()) return false;
        ++at;
    }
    return true;
}

TEST(SessionEndToEnd, ConnectInitQueryStreamSetAParameterAndDisconnect) {
    Kit kit;
    auto sessions = kit.find({kHeadband});
    ASSERT_EQ(sessions.size(), 1u);
    auto session = sessions[0];
    SessionWatch watch(session);

    ASSERT_EQ(session->connect(), std::optional<bool>(true));
    EXPECT_EQ(session->deviceState(), State::Ready);
    EXPECT_TRUE(session->isReady());
    ASSERT_TRUE(watch.wait_for_state(State::Ready));
    EXPECT_EQ(watch.states(), (std::vector<State>{State::Connecting, State::Connected, State::Ready}));

    // Nothing to stream before init; the worker says so and nothing changes here.
    EXPECT_EQ(session->startDataNotification(), std::optional<bool>(false));
    EXPECT_FALSE(session->isDataTransfering());
    EXPECT_EQ(session->getDeviceInfo(), std::nullopt);

    ASSERT_EQ(session->init(10, 0), std::optional<bool>(true));
    EXPECT_TRUE(session->hasInited());
    const auto info = session->getDeviceInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->ModelName, "KH-8");
    EXPECT_EQ(info->HardwareVersion, "H1.0.0");
    EXPECT_EQ(info->FirmwareVersion, "F1.0.0");

    // The simulated headband reports 87 %: read at init and asked again.
    EXPECT_EQ(session->asyncGetBatteryLevel().get(), std::optional<int>(87));
    EXPECT_EQ(session->getBatteryLevel(), 87);
    EXPECT_TRUE(watch.wait([](const auto& r) { return !r.power.empty(); }));
    EXPECT_EQ(watch.power().front(), 87);

    // A parameter the device applies, read back from the worker, and one it refuses.
    EXPECT_EQ(session->setParam("EEG_SAMPLE_RATE", "500"), std::optional<std::string>("OK"));
    EXPECT_EQ(session->getParam("EEG_SAMPLE_RATE"), std::optional<std::string>("500"));
    EXPECT_EQ(session->setParam("NO_SUCH_KEY", "1"), std::optional<std::string>("Error: Not supported"));

    ASSERT_EQ(session->startDataNotification(), std::optional<bool>(true));
    EXPECT_TRUE(session->isDataTransfering());
    // Two seconds of EEG at the rate just set, every index once and in order.
    ASSERT_TRUE(watch.wait_for_samples(SignalKind::NTF_EEG, 1000));
    const auto eeg = watch.streams()[SignalKind::NTF_EEG];
    ASSERT_EQ(eeg.size(), 1u);
    EXPECT_EQ(eeg[0].rate, 500.0);
    EXPECT_TRUE(SessionWatch::complete(eeg[0]));

    ASSERT_EQ(session->stopDataNotification(), std::optional<bool>(true));
    EXPECT_FALSE(session->isDataTransfering());
    EXPECT_TRUE(watch.wait([](const auto& r) { return r.transfer.size() >= 2; }));
    EXPECT_EQ(watch.transfer(), (std::vector<bool>{true, false}));

    ASSERT_EQ(session->disconnect(), std::optional<bool>(true));
    ASSERT_TRUE(watch.wait_for_state(State::Disconnected));
    EXPECT_EQ(session->deviceState(), State::Disconnected);
    const auto states = watch.states();
    EXPECT_EQ(std::vector<State>(states.end() - 2, states.end()), (std::vector<State>{State::Disconnecting, State::Disconnected}));
    // The data stays off: nothing streams on a closed link.
    EXPECT_EQ(session->startDataNotification(), std::optional<bool>(false));
}

TEST(SessionEndToEnd, AfterAnAutomaticReconnectInitParametersAndStreamAreRestoredInOrder) {
    TraceLog::assign_debug_enabled(true);  // the session's "called" lines show what was replayed
    LogLines log;
    Kit kit;
    auto sessions = kit.find({kHeadband});
    ASSERT_EQ(sessions.size(), 1u);
    auto session = sessions[0];
    SessionWatch watch(session);

    ASSERT_EQ(session->connect(), std::optional<bool>(true)) << log.text();
    ASSERT_EQ(session->init(10, 0), std::optional<bool>(true));
    // First-set order is kept when a key is set again: ECG first, then the rate.
    ASSERT_EQ(session->setParam("NTF_ECG", "ON"), std::optional<std::string>("OK"));
    ASSERT_EQ(session->setParam("EEG_SAMPLE_RATE", "500"), std::optional<std::string>("OK"));
    ASSERT_EQ(session->setParam("NTF_ECG", "OFF"), std::optional<std::string>("OK"));
    ASSERT_EQ(session->startDataNotification(), std::optional<bool>(true));
    ASSERT_TRUE(watch.wait_for_samples(SignalKind::NTF_EEG, 250));

    const size_t lines_before_drop = log.lines("DeviceSession").size();
    kit.drop_link(kHeadband);
    ASSERT_TRUE(watch.wait_for_state(State::Disconnected));
    ASSERT_TRUE(watch.wait_for_state(State::Ready, 2));
    ASSERT_TRUE(log.wait_for("DeviceSession", "autoReconnect: data stream recovered for " + kHeadband)) << log.text();
    EXPECT_TRUE(session->isDataTransfering());
    EXPECT_TRUE(session->hasInited());

    const auto lines = log.lines("DeviceSession");
    const std::vector<std::string> after(lines.begin() + long(lines_before_drop), lines.end());
    EXPECT_TRUE(contains_in_order(after, {
                                             "init called: " + kHeadband + " packageSampleCount=10 powerRefreshInterval=0",
                                             "setParam called: " + kHeadband + " key=NTF_ECG value=OFF",
                                             "setParam called: " + kHeadband + " key=EEG_SAMPLE_RATE value=500",
                                             "startDataNotification called: " + kHeadband,
                                         }))
        << "replayed lines out of order";
    // Each key once, with its latest value.
    EXPECT_EQ(std::count_if(after.begin(), after.end(),
                            [](const std::string& l) { return l.rfind("setParam called: ", 0) == 0; }),
              2);

    // The new connection's device holds the restored settings, and data flows again at them.
    EXPECT_EQ(session->getParam("EEG_SAMPLE_RATE"), std::optional<std::string>("500"));
    EXPECT_EQ(session->getParam("NTF_ECG"), std::optional<std::string>("OFF"));
    watch.forget_data();
    ASSERT_TRUE(watch.wait_for_samples(SignalKind::NTF_EEG, 500));
    const auto streams = watch.streams();
    const auto& eeg = streams.at(SignalKind::NTF_EEG).back();
    EXPECT_EQ(eeg.rate, 500.0);
    EXPECT_TRUE(SessionWatch::complete(eeg));
    EXPECT_EQ(streams.count(SignalKind::NTF_ECG), 0u);

    ASSERT_EQ(session->disconnect(), std::optional<bool>(true));
    EXPECT_EQ(session->deviceState(), State::Disconnected);
}

// The EEG sample indices a session's data callback received, channel 0, in order; the first
// call can be held, as a callback that imports a module on its first call holds it.
class EegIndices {
public:
    explicit EegIndices(const DeviceSessionPtr& session, bool hold_first = false)
        : _r(std::make_shared<Records>()) {
        _r->holding = hold_first;
        session->setOnDataCallback([r = _r](DeviceSession&, const std::vector<SignalBatchPtr>& batches) {
            bool wait = false;
            r->events.change([&] {
                wait = std::exchange(r->holding, false);
                r->entered = true;
            });
            if (wait) r->events.wait([&] { return r->released; });
            r->events.change([&] {
                for (const auto& batch : batches)
                    if (batch->getSignalKind() == SignalKind::NTF_EEG && !batch->channelSamples().empty())
                        for (const auto& sample : batch->channelSamples()[0]) r->indices.push_back(sample.sampleIndex());
            });
        });
    }
    bool wait_entered() {
        return _r->events.wait([&] { return _r->entered; });
    }
    void release() {
        _r->events.change([&] { _r->released = true; });
    }
    std::vector<int64_t> indices() {
        std::lock_guard lock(_r->events.mutex());
        return _r->indices;
    }

private:
    struct Records {
        Events events;
        bool holding = false;
        bool entered = false;
        bool released = false;
        std::vector<int64_t> indices;
    };
    std::shared_ptr<Records> _r;
};

// A short first stream right after init, whose first data callback is slower than the whole
// stream: the batches queued behind it and the tail the stop hands on still arrive, every
// index once and in order, as many as the capture holds. The stop used to drop them all.
TEST(SessionEndToEnd, AShortFirstStreamBehindASlowCallbackArrivesWholeAsCaptured) {
    const auto dir = std::filesystem::temp_directory_path() / ("kelvana_first_stream_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string capture = (dir / "first.bin").string();
    Kit kit;
    auto sessions = kit.find({kHeadband});
    ASSERT_EQ(sessions.size(), 1u);
    auto session = sessions[0];
    SessionWatch watch(session);
    EegIndices live(session, /*hold_first=*/true);
    ASSERT_EQ(session->connect(), std::optional<bool>(true));
    ASSERT_EQ(session->init(10, 0), std::optional<bool>(true));
    ASSERT_EQ(session->setParam("DEBUG_BLE_DATA_PATH", capture), std::optional<std::string>("OK"));

    ASSERT_EQ(session->startDataNotification(), std::optional<bool>(true));
    ASSERT_TRUE(live.wait_entered());
    std::this_thread::sleep_for(300ms);  // the stream's length, not a bound: any length must arrive whole
    ASSERT_EQ(session->stopDataNotification(), std::optional<bool>(true));
    live.release();
    // The state reports go through the data thread behind the data: once Disconnected is
    // reported, everything queued before it was delivered, and the capture is written.
    ASSERT_EQ(session->disconnect(), std::optional<bool>(true));
    ASSERT_TRUE(watch.wait_for_state(State::Disconnected));
    const auto delivered = live.indices();
    ASSERT_FALSE(delivered.empty());
    for (size_t i = 0; i < delivered.size(); ++i) ASSERT_EQ(delivered[i], int64_t(i)) << "at " << i;

    EegIndices replayed(session);
    ASSERT_TRUE(std::filesystem::exists(capture));
    ASSERT_EQ(kit.hub().replayBinFile(capture, session, false), session);
    // The replay's end clears the transfer flag, reported behind (nearly all) its data.
    ASSERT_TRUE(watch.wait([](const auto& r) { return r.transfer.size() >= 4; }));
    ASSERT_TRUE(eventually([&] { return replayed.indices().size() >= delivered.size(); }));
    EXPECT_EQ(replayed.indices(), delivered);
    std::filesystem::remove_all(dir);
}

// The data callback does not return while the link is lost and regained: the kit restores the
// stream all the same (the device would be connected and unrecorded), and a stop meanwhile is
// answered. Once the callback returns, the application gets every report and batch in order:
// each stream's data between its "on" and its "off", the states of the lost link between them.
TEST(SessionEndToEnd, ABlockedDataCallbackHoldsBackNeitherTheRestoreNorTheStop) {
    LogLines log;
    Kit kit;
    auto sessions = kit.find({kHeadband});
    ASSERT_EQ(sessions.size(), 1u);
    auto session = sessions[0];
    struct Order {
        Events events;
        std::vector<std::string> seen;  // "on", "off", state names, "eeg <first index>"
        bool entered = false;
        bool released = false;
    };
    auto r = std::make_shared<Order>();
    session->setOnStateChanged([r](DeviceSession&, DeviceStateEx s) { r->events.change([&] { r->seen.push_back(to_string(s)); }); });
    session->setOnDataTransferStateChange(
        [r](DeviceSession&, bool on) { r->events.change([&] { r->seen.push_back(on ? "on" : "off"); }); });
    session->setOnDataCallback([r](DeviceSession&, const std::vector<SignalBatchPtr>& batches) {
        bool first = false;
        r->events.change([&] {
            first = !std::exchange(r->entered, true);
            for (const auto& b : batches)
                if (b->getSignalKind() == SignalKind::NTF_EEG && !b->channelSamples().at(0).empty())
                    r->seen.push_back("eeg " + std::to_string(b->channelSamples()[0][0].sampleIndex()));
        });
        if (first) r->events.wait([&] { return r->released; }, std::chrono::hours(1));  // until the test lets go
    });
    const auto release = [r] { r->events.change([&] { r->released = true; }); };
    struct LetGo {
        std::function<void()> fn;
        ~LetGo() { fn(); }
    } const let_go{release};

    ASSERT_EQ(session->connect(), std::optional<bool>(true));
    ASSERT_EQ(session->init(10, 0), std::optional<bool>(true));
    ASSERT_EQ(session->startDataNotification(), std::optional<bool>(true));
    ASSERT_TRUE(r->events.wait([&] { return r->entered; }));
    std::this_thread::sleep_for(500ms);  // the first stream's length, not a bound
    kit.drop_link(kHeadband);
    ASSERT_TRUE(log.wait_for("DeviceSession", "autoReconnect: data stream recovered for " + kHeadband)) << log.text();
    std::this_thread::sleep_for(500ms);  // the restored stream's length, not a bound
    EXPECT_EQ(session->stopDataNotification(), std::optional<bool>(true));
    release();
    ASSERT_TRUE(r->events.wait([&] { return std::count(r->seen.begin(), r->seen.end(), "off") == 2; }));

    std::vector<std::string> reports;  // the reports, with each run of data as one "data"
    std::vector<std::vector<int64_t>> streams;
    {
        std::lock_guard lock(r->events.mutex());
        for (const auto& item : r->seen) {
            if (item.rfind("eeg ", 0) != 0) {
                reports.push_back(item);
                continue;
            }
            if (reports.empty() || reports.back() != "data") {
                reports.push_back("data");
                streams.emplace_back();
            }
            streams.back().push_back(std::stoll(item.substr(4)));
        }
    }
    const auto& connecting = reports.front();  // the connect's own states come first
    EXPECT_EQ(connecting, "DeviceStateEx.Connecting");
    const std::vector<std::string> after_ready(std::find(reports.begin(), reports.end(), "on"), reports.end());
    EXPECT_EQ(after_ready, (std::vector<std::string>{"on", "data", "off", "DeviceStateEx.Disconnected",
                                                     "DeviceStateEx.Connected", "DeviceStateEx.Ready", "on", "data", "off"}))
        << log.text();
    ASSERT_EQ(streams.size(), 2u);
    for (const auto& stream : streams) EXPECT_TRUE(std::is_sorted(stream.begin(), stream.end()));
    EXPECT_LT(streams[1].front(), streams[0].back()) << "the restored stream counts its samples afresh";
}

// The link stalls for a second at the stream's start while the sensor goes on, then its kept
// notifications come in a burst: no sample reaches the application stamped later than the moment
// its batch did by a package or more (the stall would have stamped every sample of the stream that
// much late), and the capture's sample table stamps each sample as it was delivered.
TEST(SessionEndToEnd, AStallAtTheStreamsStartStampsNoSampleAfterItReachedTheApplication) {
    const auto dir = std::filesystem::temp_directory_path() / ("kelvana_start_stall_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string capture = (dir / "stall.bin").string();
    Kit kit({.faults = "start_stall_ms=1000"});
    auto sessions = kit.find({kHeadband});
    ASSERT_EQ(sessions.size(), 1u);
    auto session = sessions[0];
    SessionWatch watch(session);
    struct Delivered {
        Events events;
        std::map<int64_t, double> stamps;  // EEG channel 0, by sample index
        double late_s = -std::numeric_limits<double>::infinity();  // most any stamp came after its delivery
    };
    auto delivered = std::make_shared<Delivered>();
    session->setOnDataCallback([delivered](DeviceSession&, const std::vector<SignalBatchPtr>& batches) {
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        delivered->events.change([&] {
            for (const auto& batch : batches) {
                if (batch->getSignalKind() != SignalKind::NTF_EEG || batch->channelSamples().empty()) continue;
                for (const auto& sample : batch->channelSamples()[0]) {
                    delivered->stamps[sample.sampleIndex()] = sample.absTimeStampInSec();
                    delivered->late_s = std::max(delivered->late_s, sample.absTimeStampInSec() - now);
                }
            }
        });
    });
    ASSERT_EQ(session->connect(), std::optional<bool>(true));
    ASSERT_EQ(session->init(10, 0), std::optional<bool>(true));
    ASSERT_EQ(session->setParam("DEBUG_BLE_DATA_PATH", capture), std::optional<std::string>("OK"));
    ASSERT_EQ(session->startDataNotification(), std::optional<bool>(true));
    // Two seconds after the stall.
    ASSERT_TRUE(delivered->events.wait([&] { return delivered->stamps.size() >= 750; }));
    ASSERT_EQ(session->stopDataNotification(), std::optional<bool>(true));
    ASSERT_EQ(session->disconnect(), std::optional<bool>(true));
    ASSERT_TRUE(watch.wait_for_state(State::Disconnected));

    std::map<int64_t, double> live;
    {
        std::lock_guard lock(delivered->events.mutex());
        live = delivered->stamps;
        // A package's first sample is stamped at its arrival at the latest, which came before its
        // delivery, and the package's later samples follow it at the rate: within a package (40 ms).
        EXPECT_LT(delivered->late_s, 0.040);
    }
    sensor::CaptureConversionOptions options;
    options.format = CaptureFormat::Samples;
    options.replace = true;
    size_t compared = 0;
    for (const auto& result : sensor::convertCaptures({capture}, options)) {
        for (const auto& file : result.files) {
            if (file.find("_EEG.csv") == std::string::npos) continue;
            std::ifstream in(file);
            std::string line;
            std::getline(in, line);  // time_s,abs_time_s,sample_index,lost,...
            while (std::getline(in, line)) {
                const size_t a = line.find(','), b = line.find(',', a + 1), c = line.find(',', b + 1);
                const int64_t index = std::stoll(line.substr(b + 1, c - b - 1));
                const auto it = live.find(index);
                if (it == live.end()) continue;  // delivered after the last one recorded here
                EXPECT_NEAR(std::stod(line.substr(a + 1, b - a - 1)), it->second, 1e-6) << index;
                ++compared;
            }
        }
    }
    EXPECT_GE(compared, 750u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sensor::e2e
