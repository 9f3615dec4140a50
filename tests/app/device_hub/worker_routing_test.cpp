// Starting the worker, routing its messages, and the hub's simple queries.
#include <mutex>
#include <thread>

#include "sensor/base/common_tools/shared_flags.h"
#include "sensor/channel/worker_queues/batch_wire.h"
#include "tests/support/batch_fixtures.h"
#include "tests/app/device_hub/hub_test_support.h"

namespace sensor::testing {
namespace {

// A scan and a direct call of _ensure_worker_proxy() count as needs; requireSensor() and
// setDebugEnabled() do not. The gate holds the start open, so the second thread can ask while the
// first start is still pending.
TEST(HubWorker, StartsOnFirstNeedWithHandlersBoundFirstAndOnlyOnce) {
    HubFixture f;
    EXPECT_TRUE(f.port->calls().empty()) << "a new hub starts no worker";
    f.hub->requireSensor(BLEDevice("Dev", "AA:00:00:00:00:01", -40));
    f.hub->setDebugEnabled(false);
    EXPECT_EQ(f.port->count("start"), 0) << "the registry and log settings never start the worker";

    // Concurrent first needs: the second waits for the first start instead of starting again.
    f.port->start_gate = Future<void>::create();
    // Either thread may be the one that starts the worker; the checks below hold for both orders.
    std::thread a([&] { f.hub->startScan(1000); });
    std::thread b([&] { f.core()._ensure_worker_proxy(); });
    // The gate opens only after a start has been recorded, so that start was really left pending
    // for a while.
    ASSERT_TRUE(f.port->wait_for_count("start", 1));
    f.port->start_gate.set_result();
    a.join();
    b.join();
    f.core()._ensure_worker_proxy();  // a later need starts nothing either
    const auto calls = f.port->calls();
    ASSERT_GE(calls.size(), 2u);
    // Handlers are bound before the start, so a message the worker sends right away already has
    // somewhere to go.
    EXPECT_EQ(calls[0], "bind");
    EXPECT_EQ(calls[1], "start");
    EXPECT_EQ(f.port->count("start"), 1);
    EXPECT_EQ(f.port->count("bind"), 1);
}

// The start's exception passes through startScan() to the caller and must leave neither the
// scanning state nor the started state set, or the next call would not try again.
TEST(HubWorker, AFailedStartReachesTheCallerAndTheNextNeedTriesAgain) {
    HubFixture f;
    f.port->fail_start = true;
    EXPECT_THROW(f.hub->startScan(1000), std::runtime_error);
    EXPECT_FALSE(f.hub->isScanning());
    EXPECT_FALSE(f.core().worker_started());
    f.port->fail_start = false;
    EXPECT_TRUE(f.hub->startScan(1000));
    // The failed attempt is counted too, hence two starts. The scan command went out once, because
    // the first call threw before sending it.
    EXPECT_EQ(f.port->count("start"), 2);
    EXPECT_EQ(f.port->count("start_scan 1000"), 1);
}

// One session is Ready and one was never connected. Both end up Disconnected, but only the first
// had a link to lose, so only it reports an error.
TEST(HubWorker, ALostWorkerAnswersAWaitingScanAndDisconnectsEverySessionThatWasNot) {
    HubFixture f;
    auto ready = f.ready_session(kA);
    auto idle = f.hub->requireSensor(BLEDevice("Idle", kB, -50));
    std::mutex mutex;
    std::vector<std::string> seen;
    for (const auto& s : {ready, idle}) {
        s->setOnErrorCallback([&](DeviceSession& session, const std::string& text) {
            std::lock_guard lock(mutex);
            seen.push_back(session.BLEDevice().Address + " " + text);
        });
    }
    // Filled with a dummy device beforehand, so that an empty list afterwards can only come from
    // the scan's own result.
    std::vector<BLEDevice> found{BLEDevice("x", "y", 0)};
    std::thread scan([&] { found = f.hub->scan(1500); });
    // The loss must hit a scan that is already waiting on the test clock; reported earlier, it
    // would test a different path.
    ASSERT_TRUE(wait_until([&] { return f.clock->waiters() >= 1; }));

    f.port->handlers().on_worker_lost("signal 9");
    scan.join();  // answered without the clock moving
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(ready->deviceState(), DeviceStateEx::Disconnected);
    EXPECT_FALSE(ready->hasInited());
    EXPECT_EQ(idle->deviceState(), DeviceStateEx::Disconnected);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return !seen.empty();
    }));
    // That the idle session stays silent cannot be waited for, so a marker is sent to it
    // afterwards. Had it also reported the worker's end, that text would come before the marker
    // and the comparison below would fail.
    f.device_message(kB, {{"type", "error"}, {"device_mac", kB}, {"message", "marker"}});
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return seen.size() == 2;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{kA + " Worker process ended: signal 9", kB + " marker"}));
}

TEST(HubWorker, BackendInfoSetsTheNameAndWritesTheBackendLine) {
    HubFixture f;
    EXPECT_EQ(f.hub->getBLEBackendName(), "rudiz");
    f.start_worker();
    f.backend_info({{"type", "backend_info"}, {"backend", "bumble"}, {"transport", "usb:0,usb:1"}});
    EXPECT_EQ(f.hub->getBLEBackendName(), "bumble");
    EXPECT_EQ(common_tools::ble_backend_name(), "bumble");
    EXPECT_TRUE(f.log.wait_for("BLE backend: bumble usb:0,usb:1", 1, "DeviceHub"));
    // A message without a backend brings back the name "rudiz". The transport is missing too, so
    // the expected log line ends in a space.
    f.backend_info({{"type", "backend_info"}});
    EXPECT_EQ(f.hub->getBLEBackendName(), "rudiz");
    EXPECT_TRUE(f.log.wait_for("BLE backend: rudiz ", 1, "DeviceHub"));
    // This name is kept outside the fixture, so it is set back for tests that run later in the
    // same process.
    common_tools::set_ble_backend_name("rudiz");
}

TEST(HubRouting, MessagesReachTheSessionOfTheExactMacOnly) {
    HubFixture f;
    const std::string mac = "AA:BB:CC:00:00:0A";
    auto s = f.hub->requireSensor(BLEDevice("Dev", mac, -40));
    f.start_worker();
    // Differs from the registered MAC in letter case alone: "AA:BB:CC:00:00:0A" becomes
    // "aa:bb:cc:00:00:0a".
    auto lower = mac;
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    f.device_message(lower, {{"type", "state_changed"}, {"device_mac", lower}, {"state", "Connected"}});
    f.device_message(std::nullopt, {{"type", "state_changed"}, {"state", "Connected"}});
    // Neither the lower-case MAC nor the message without a MAC may move the session out of its
    // first state.
    EXPECT_EQ(s->deviceState(), DeviceStateEx::Disconnected);
    f.device_message(mac, {{"type", "state_changed"}, {"device_mac", mac}, {"state", "Connected"}});
    EXPECT_EQ(s->deviceState(), DeviceStateEx::Connected);

    // A message the session refuses is logged and the next one still arrives.
    f.device_message(mac, Json("not a dictionary"));
    EXPECT_TRUE(f.log.wait_for("Error handling device message for " + mac, 1, "DeviceHub"));
    f.device_message(mac, {{"type", "state_changed"}, {"device_mac", mac}, {"state", "Ready"}});
    EXPECT_EQ(s->deviceState(), DeviceStateEx::Ready);
}

// A run of data messages from the proxy: each session gets its own messages, in order, and
// what no session can take (an unknown MAC, none, a malformed message) is skipped or logged.
TEST(HubRouting, ADataRunReachesEachSessionInOrder) {
    Reports seen;  // outlives the hub, whose sessions' data threads report into it
    HubFixture f;
    const std::string a = "AA:00:00:00:00:0A", b = "AA:00:00:00:00:0B";
    for (const auto& mac : {a, b}) {
        auto s = f.ready_session(mac);
        // Sets the transfer flag directly instead of going through startDataNotification(), which
        // this test is not about.
        device_session::SessionAccess::core(*s)._is_data_transfering.store(true);
        s->setOnDataCallback([&seen, mac](DeviceSession&, const std::vector<SignalBatchPtr>& batches) {
            // A report is the last character of the MAC and the sample count of the first channel:
            // a batch of 2 samples for the MAC ending in 0A gives "A2".
            seen.add(mac.substr(mac.size() - 1) + std::to_string(batches.at(0)->channelSamples().at(0).size()));
        });
    }
    // The batch length doubles as a sequence number, which makes order and loss visible in the
    // reports.
    auto batch = [](const std::optional<std::string>& mac, std::size_t length) {
        std::vector<SignalBatchPtr> list{std::make_shared<SignalBatch>(batch_fixtures::configured_batch({length}))};
        return DeviceMessage{mac, {{"type", "signal_batch"}, {"device_mac", mac.value_or("")}, {"data", batches_to_wire(list)}}};
    };
    // Of these eight messages five can be delivered. Length 9 marks the two batches that no
    // session may report, and the malformed message sits between B's two batches to show that it
    // does not stop the second.
    std::vector<DeviceMessage> run = {batch(a, 1), batch(b, 1),        batch("AA:00:00:00:00:0C", 9),
                                      batch(a, 2), batch(std::nullopt, 9), {b, Json("not a dictionary")},
                                      batch(b, 2), batch(a, 3)};
    ASSERT_TRUE(f.port->handlers().on_device_data);
    f.port->handlers().on_device_data(run);
    ASSERT_TRUE(seen.wait_for(5));
    // The sessions report from their own data threads, so the order between A and B is not fixed.
    // Only the order within each session is compared.
    std::vector<std::string> of_a, of_b;
    for (const auto& item : seen.items()) (item[0] == 'A' ? of_a : of_b).push_back(item);
    EXPECT_EQ(of_a, (std::vector<std::string>{"A1", "A2", "A3"}));
    EXPECT_EQ(of_b, (std::vector<std::string>{"B1", "B2"}));
    EXPECT_TRUE(f.log.wait_for("Error handling device message for " + b, 1, "DeviceHub"));
}

TEST(HubRegistry, OneSessionPerExactMacWhateverTheCaller) {
    HubFixture f;
    const std::string mac = "AA:BB:CC:00:00:0B";
    std::vector<DeviceSessionPtr> got(4);
    std::vector<std::thread> threads;
    // The name and RSSI differ per thread and only the MAC is shared, so the MAC alone must decide
    // which session is returned. Each thread writes its own slot of a vector sized beforehand, so
    // no lock is needed.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { got[i] = f.hub->requireSensor(BLEDevice("Dev" + std::to_string(i), mac, -i)); });
    for (auto& t : threads) t.join();
    for (const auto& s : got) EXPECT_EQ(s, got[0]);
    EXPECT_EQ(f.hub->getSensor(mac), got[0]);
    EXPECT_EQ(f.hub->getSensor("aa:bb:cc:00:00:0b"), nullptr);
    EXPECT_EQ(f.hub->getSensor("AA:BB:CC:00:00:FF"), nullptr);
    // Four requests made one entry, and the two lookups that found nothing added none.
    EXPECT_EQ(f.core().registry()->order.size(), 1u);

    // Being registered is not enough to be listed: the session above has never connected.
    EXPECT_TRUE(f.hub->getConnectedSensors().empty());
    auto ready = f.ready_session("AA:BB:CC:00:00:0C");
    auto devices = f.hub->getConnectedDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].Address, "AA:BB:CC:00:00:0C");
    EXPECT_EQ(f.hub->getConnectedSensors(), std::vector<DeviceSessionPtr>{ready});
}

TEST(HubQueries, CallbackPropertiesStoreWithoutCalling) {
    HubFixture f;
    EXPECT_FALSE(f.hub->isScanning());
    EXPECT_TRUE(f.hub->isEnable());
    EXPECT_FALSE(f.hub->hasDeviceFoundCallback());
    std::atomic<bool> enable_called{false};
    f.hub->setOnEnableCallback([&](bool) { enable_called = true; });
    f.hub->setOnDeviceFoundCallback([](const std::vector<BLEDevice>&) {});
    EXPECT_TRUE(f.hub->hasDeviceFoundCallback());
    // Passing nullptr removes the callback, and the query must then say there is none.
    f.hub->setOnDeviceFoundCallback(nullptr);
    EXPECT_FALSE(f.hub->hasDeviceFoundCallback());
    // Setting the enable callback must not report the current state, although isEnable() is
    // already true.
    EXPECT_FALSE(enable_called.load());
    EXPECT_FALSE(f.hub->getVersion().empty());
}

}  // namespace
}  // namespace sensor::testing
