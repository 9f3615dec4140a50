// The kit across the process boundary as an application uses it: the hub scans, connects
// and starts two simulated headbands through the spawned worker, every sample comes back,
// a dropped link is restored, and terminate leaves no process or thread behind.
#include <csignal>

#include "tests/support/kit_e2e.h"

namespace sensor::e2e {
namespace {

using State = DeviceStateEx;

// Seconds of EEG each device must deliver before the test looks at the data.
constexpr int kSeconds = 3;

TEST(KitEndToEnd, TwoSensorsFromScanThroughALinkDropToTerminate) {
    const int threads_before = thread_count_before_the_kit();
    ASSERT_TRUE(child_pids().empty());
    LogLines log;  // shown when a step fails without saying why
    Kit kit;
    DeviceHub& hub = kit.hub();

    // ---- scan: both headbands found and registered under their exact MAC ----------------
    auto sessions = kit.find({kHeadband, kRfstarHeadband});
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]->BLEDevice().Name, "Kelvana-H1");
    EXPECT_EQ(sessions[1]->BLEDevice().Name, "Kelvana-HR1");
    EXPECT_EQ(hub.getSensor("c0:4b:10:00:00:01"), nullptr);
    const auto workers = child_pids();
    ASSERT_EQ(workers.size(), 1u);

    auto& headband = sessions[0];
    auto& rfstar = sessions[1];
    SessionWatch headband_watch(headband), rfstar_watch(rfstar);

    // ---- connect both at once, init, one parameter --------------------------------------
    auto connecting = headband->asyncConnect();
    ASSERT_EQ(rfstar->connect(), std::optional<bool>(true));
    ASSERT_EQ(connecting.get(), std::optional<bool>(true));
    EXPECT_EQ(hub.getConnectedSensors().size(), 2u);
    for (auto& s : sessions) ASSERT_EQ(s->init(10, 0), std::optional<bool>(true)) << s->BLEDevice().Address;
    ASSERT_EQ(headband->setParam("EEG_SAMPLE_RATE", "500"), std::optional<std::string>("OK"));

    // ---- start both together; every sample of every kind accounted for ----------------------
    const DeviceHub::GroupResult both = {{kHeadband, true}, {kRfstarHeadband, true}};
    // The two families' first packets come up to 10 ms apart in the simulation (processing
    // and connection-event phase): a limit above that.
    constexpr int kSpreadLimitMs = 20;
    ASSERT_EQ(hub.multiStartDataNotification(sessions, DeviceHub::kMultiStartTimeout, kSpreadLimitMs), both);
    for (auto& s : sessions) EXPECT_TRUE(s->isDataTransfering());
    ASSERT_TRUE(headband_watch.wait_for_samples(SignalKind::NTF_EEG, 500 * kSeconds));
    ASSERT_TRUE(rfstar_watch.wait_for_samples(SignalKind::NTF_EEG, 250 * kSeconds));
    for (auto* watch : {&headband_watch, &rfstar_watch}) {
        const auto streams = watch->streams();
        EXPECT_GE(streams.size(), 2u);  // EEG and at least one other kind
        for (const auto& [kind, list] : streams) {
            EXPECT_EQ(list.size(), 1u) << to_string(kind);
            for (const auto& stream : list) EXPECT_TRUE(SessionWatch::complete(stream)) << to_string(kind);
        }
    }
    EXPECT_EQ(headband_watch.streams()[SignalKind::NTF_EEG][0].rate, 500.0);
    // Impedance comes once a second: its batches say so, and its samples are timed on the
    // stream's clock a second apart, as the EEG sample of the same moment is.
    ASSERT_TRUE(headband_watch.wait_for_samples(SignalKind::NTF_IMPEDANCE, 3));
    {
        auto streams = headband_watch.streams();
        const auto& impedance = streams[SignalKind::NTF_IMPEDANCE][0];
        const auto& eeg = streams[SignalKind::NTF_EEG][0];
        EXPECT_EQ(impedance.rate, 1.0);
        // The moment of sample 0 (data delivered before the start was answered is not shown).
        const double stream_start = eeg.times.front() - static_cast<double>(eeg.indices.front()) / eeg.rate;
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(impedance.times[k], stream_start + static_cast<double>(impedance.indices[k]), 1e-5) << k;
            if (k > 0) {
                EXPECT_EQ(impedance.indices[k], impedance.indices[k - 1] + 1);
            }
        }
    }

    // ---- the headband's link drops: restored with its parameter, the other streams on --------
    kit.drop_link(kHeadband);
    ASSERT_TRUE(headband_watch.wait_for_state(State::Disconnected));
    ASSERT_TRUE(headband_watch.wait_for_state(State::Ready, 2));
    ASSERT_TRUE(headband_watch.wait([](const auto& r) {
        const auto eeg = r.streams.find(SignalKind::NTF_EEG);
        return eeg != r.streams.end() && eeg->second.size() >= 2 && eeg->second.back().indices.size() >= 500;
    })) << "no data after the reconnect\n" << log.text();
    const auto eeg = headband_watch.streams()[SignalKind::NTF_EEG];
    EXPECT_TRUE(SessionWatch::complete(eeg.front())) << "before the drop";
    EXPECT_EQ(eeg.back().rate, 500.0);
    EXPECT_TRUE(SessionWatch::complete(eeg.back())) << "after the reconnect";
    EXPECT_TRUE(headband->isDataTransfering());
    EXPECT_EQ(headband->getParam("EEG_SAMPLE_RATE"), std::optional<std::string>("500")) << log.text();
    const auto rfstar_eeg = rfstar_watch.streams()[SignalKind::NTF_EEG];
    EXPECT_EQ(rfstar_eeg.size(), 1u) << "the other device's stream was interrupted";
    EXPECT_TRUE(SessionWatch::complete(rfstar_eeg.back()));
    EXPECT_EQ(rfstar_watch.states().back(), State::Ready);

    // ---- stop both together, then user disconnect, then terminate: no worker process and no kit thread left -----------
    ASSERT_EQ(hub.multiStopDataNotification(sessions), both);
    for (auto& s : sessions) EXPECT_FALSE(s->isDataTransfering()) << s->BLEDevice().Address;
    for (auto& s : sessions) ASSERT_EQ(s->disconnect(), std::optional<bool>(true)) << s->BLEDevice().Address;
    EXPECT_TRUE(hub.getConnectedSensors().empty());
    for (auto* watch : {&headband_watch, &rfstar_watch})
        EXPECT_TRUE(watch->wait([](const auto& r) { return r.states.back() == State::Disconnected; }));

    hub.terminate();
    EXPECT_FALSE(process_exists(workers[0])) << "worker " << workers[0] << " not reaped";
    EXPECT_TRUE(child_pids().empty());
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before; }))
        << thread_count() << " threads (" << thread_names() << "), " << threads_before << " before the kit";
    hub.terminate();  // a second call does nothing
    EXPECT_EQ(headband->connect(), std::optional<bool>(false));
}

// The worker holds controller sockets whose peer can vanish: a write to one must not end it.
TEST(KitEndToEnd, WorkerIgnoresBrokenPipes) {
    Kit kit;
    ASSERT_EQ(kit.find({kHeadband}).size(), 1u);
    const auto workers = child_pids();
    ASSERT_EQ(workers.size(), 1u);
    std::ifstream status("/proc/" + std::to_string(workers[0]) + "/status");
    std::string line, ignored;
    while (std::getline(status, line))
        if (line.rfind("SigIgn:", 0) == 0) ignored = line.substr(7);
    ASSERT_FALSE(ignored.empty());
    const unsigned long long mask = std::stoull(ignored, nullptr, 16);
    EXPECT_TRUE(mask & (1ULL << (SIGPIPE - 1))) << ignored;
    kit.hub().terminate();
}

}  // namespace
}  // namespace sensor::e2e
