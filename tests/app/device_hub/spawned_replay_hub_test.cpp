// Capture replay end to end: the hub, the worker executable with no radio at all, and a
// fabricated capture whose batches reach the application's data callback.
#include <future>
#include <map>
#include <mutex>

#include "tests/app/device_hub/hub_test_support.h"
#include "tests/app/device_hub/replay_support.h"
#include "tests/app/device_hub/spawned_hub.h"

namespace sensor::testing {
namespace {

using namespace capture_fixture;

const std::string kMacA = "C4:64:E3:D8:E3:2A";
const std::string kMacB = "C4:64:E3:D8:E3:2B";

// What each device's data callback received.
class Received {
public:
    void watch(const DeviceSessionPtr& s) {
        s->setOnDataCallback([this](DeviceSession& session, const std::vector<SignalBatchPtr>& batches) {
            std::lock_guard lock(_mutex);
            auto& mine = _by_mac[session.BLEDevice().Address];
            for (const auto& b : batches) mine.push_back(std::make_shared<SignalBatch>(b->clone()));
        });
    }
    std::size_t samples(const std::string& mac) const {
        std::lock_guard lock(_mutex);
        std::size_t n = 0;
        auto it = _by_mac.find(mac);
        if (it == _by_mac.end()) return 0;
        for (const auto& b : it->second)
            if (!b->_channelSamples.empty()) n += b->_channelSamples[0].size();
        return n;
    }
    std::vector<SignalBatchPtr> batches(const std::string& mac) const {
        std::lock_guard lock(_mutex);
        auto it = _by_mac.find(mac);
        return it == _by_mac.end() ? std::vector<SignalBatchPtr>{} : it->second;
    }

private:
    mutable std::mutex _mutex;
    std::map<std::string, std::vector<SignalBatchPtr>> _by_mac;
};

// Packages of five rows; row r of package p carries p*10 + r + 1 on channel 0.
CaptureBuilder capture(const std::string& mac, int packages, std::uint64_t start) {
    CaptureBuilder c;
    c.header(kT0).config(kT0 + start, replay_config(mac));
    for (int p = 0; p < packages; ++p) {
        std::vector<std::vector<std::uint8_t>> rows;
        for (int r = 0; r < 5; ++r) rows.push_back({std::uint8_t(p * 10 + r + 1), std::uint8_t(100 + r)});
        c.data(kT0 + start + 10 + std::uint64_t(p), eeg_package_8bit(std::uint16_t(p), rows));
    }
    return c;
}

TEST(HubReplayOverSpawnedWorker, AFabricatedCaptureReachesTheDataCallbackThroughBothApisWithNoRadio) {
    SessionLog log;
    ReplayFolder files;
    const auto pa = files.write("a.bin", capture(kMacA, 6, 0));
    const auto pb = files.write("b.bin", capture(kMacB, 4, 20));

    SpawnedHub spawned;
    auto& hub = spawned.hub;
    auto& proxy = spawned.proxy;

    Received received;
    auto a = hub->requireSensor(BLEDevice("", kMacA, 0));
    received.watch(a);
    EXPECT_EQ(hub->stopBinReplay(a), "Error: BLE host not started");
    EXPECT_FALSE(proxy->started());

    // One file at full speed: every package becomes samples of the session's callback.
    EXPECT_EQ(hub->replayBinFile(pa, a, false), a);
    EXPECT_TRUE(wait_until([&] { return received.samples(kMacA) >= 30; }));
    EXPECT_EQ(received.samples(kMacA), 30u);
    const auto batches = received.batches(kMacA);
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(batches.front()->_deviceMac, kMacA);
    EXPECT_EQ(batches.front()->_signalKind, SignalKind::NTF_EEG);
    EXPECT_EQ(batches.front()->_channelCount, 2);
    EXPECT_EQ(batches.front()->_channelSamples[0].front()._rawData, 1);
    EXPECT_FALSE(a->isDataTransfering());
    EXPECT_EQ(hub->pauseBinReplay(a), "Error: no replay running");

    // Both files on one clock, in real time: the second session is found by the file's MAC.
    auto b = hub->requireSensor(BLEDevice("", kMacB, 0));
    received.watch(b);
    EXPECT_EQ(hub->multiReplayBinFile({pa, pb}), (std::vector<DeviceSessionPtr>{a, b}));
    EXPECT_TRUE(wait_until([&] { return received.samples(kMacA) >= 60 && received.samples(kMacB) >= 20; }));
    EXPECT_EQ(received.samples(kMacA), 60u);
    EXPECT_EQ(received.samples(kMacB), 20u);
    EXPECT_TRUE(log.wait_for("multiReplayBinFile finished: 2/2 ok", 1, "DeviceHub"));
    EXPECT_EQ(hub->stopBinReplay(b), "Error: no replay running");

    hub->terminate();
    EXPECT_FALSE(proxy->started());
}

TEST(HubReplayOverSpawnedWorker, PauseResumeAndStopReachARunningReplayFromAnotherThread) {
    SessionLog log;
    ReplayFolder files;
    // Three packages five seconds apart: a replay that runs long enough to be paused.
    CaptureBuilder c;
    c.header(kT0).config(kT0, replay_config(kMacA));
    for (std::uint16_t p = 0; p < 3; ++p)
        c.data(kT0 + 10 + 5000u * p, eeg_package_8bit(p, {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}}));
    const auto path = files.write("slow.bin", c);

    SpawnedHub spawned;
    auto& hub = spawned.hub;
    auto a = hub->requireSensor(BLEDevice("", kMacA, 0));

    auto replay = std::async(std::launch::async, [&] { return hub->replayBinFile(path, a); });
    // The replay is registered in the worker once a pause finds it.
    EXPECT_TRUE(wait_until([&] { return hub->pauseBinReplay(a) == "OK"; }));
    EXPECT_EQ(hub->resumeBinReplay(a), "OK");
    EXPECT_EQ(hub->stopBinReplay(a), "OK");
    EXPECT_EQ(replay.get(), a);
    EXPECT_TRUE(wait_until([&] {
        for (const auto& r : log.records("DeviceHub"))
            if (r.message.rfind("replayBinFile finished: OK: replay stopped after ", 0) == 0) return true;
        return false;
    }));
    EXPECT_EQ(hub->stopBinReplay(a), "Error: no replay running");
    hub->terminate();
}

}  // namespace
}  // namespace sensor::testing
