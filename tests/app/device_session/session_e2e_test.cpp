// One sensor's session end to end: the application's calls through the worker process to
// the simulated headband and its data back, and the restoration after an automatic
// reconnect.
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

}  // namespace
}  // namespace sensor::e2e
