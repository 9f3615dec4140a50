// The BlueZ backend over a private bus served by the mock BlueZ: scanning, the GATT client's
// operations, link loss and refusal, and a simulated sensor played through the mock to the
// device client and its data context.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "ble/bluez/bluez_bus.h"
#include "ble/bluez/bluez_central.h"
#include "ble/sim/sensor_profile.h"
#include "ble/sim/sim_clock.h"
#include "ble/sim/sim_sensor.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/with_timeout.h"
#include "sensor/data_path/vorlix/protocol.h"
#include "sensor/data_path/vorlix/vorlix.h"
#include "tests/ble/bluez/mock_bluez.h"
#include "tests/support/demo_device.h"

namespace {

using namespace std::chrono_literals;
using bluez_test::Bytes;
using bluez_test::Gatt;
using bluez_test::GattChar;
using bluez_test::GattService;
using bluez_test::MockBluez;
namespace gatt = sensor::vorlix::gatt;

// Generous: the bus, the mock and the sanitizers share a slow machine.
constexpr auto kLimit = 30s;
constexpr double kScanSeconds = 0.3;

const std::string kTestService = "0000aaa0-0000-1000-8000-00805f9b34fb";
const std::string kTestChar = "0000aaa1-0000-1000-8000-00805f9b34fb";

// Counts callbacks; waiters wake on every count.
class Counter {
public:
    void add() {
        std::lock_guard lock(_mu);
        ++_count;
        _cv.notify_all();
    }
    // Returns false once kLimit has passed. Calls counted before the wait began are included, so a
    // caller cannot miss an early one.
    bool wait_for_at_least(int n) {
        std::unique_lock lock(_mu);
        return _cv.wait_for(lock, kLimit, [&] { return _count >= n; });
    }
    int count() {
        std::lock_guard lock(_mu);
        return _count;
    }

private:
    std::mutex _mu;
    std::condition_variable _cv;
    int _count = 0;
};

// Runs the real backend against the mock. The test body stays on its own thread and blocks on
// futures, while the backend's coroutines and callbacks run on the loop's thread.
class BluezBackend : public ::testing::Test {
protected:
    void SetUp() override {
        // The central is tied to this one adapter; what is advertised on another must not be
        // found.
        adapter = mock.add_own_adapter();
        std::string why_not;
        central = ble::bluez::make_bluez_central({adapter, {}}, &why_not);
        // On failure the backend's own reason is printed, and the fatal check keeps the test body
        // from running with a null central.
        ASSERT_NE(central, nullptr) << why_not;
    }

    void TearDown() override {
        // The loop has to be stopped first, or its thread would not end and the join would use up
        // the whole limit.
        loop->stop();
        loop_thread.join_for(kLimit);
    }

    std::vector<ble::DiscoveredDevice> scan() {
        // get() blocks the test thread until the scan is done, so this must not be called on the
        // loop. The scanner is a temporary that lives to the end of the statement, and so until
        // the result has arrived.
        auto found = loop->spawn(central->make_scanner()->discover(kScanSeconds)).get(kLimit);
        // Sorted by address so that tests can pick results by index.
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.device.address < b.device.address; });
        return found;
    }

    // Throws when the address was not heard, which fails the calling test with that address in the
    // message.
    ble::DiscoveredDevice scan_for(const std::string& address) {
        for (auto& f : scan())
            if (f.device.address == address) return f;
        throw std::runtime_error(address + " not heard");
    }

    std::unique_ptr<ble::GattClient> client_for(const std::string& address) {
        // The client is made on the loop's context, which is where its callbacks are expected to
        // run.
        return scan_for(address).device.handle->make_client(loop->context(), {});
    }

    // Runs one operation to its end on the loop. An exception thrown in the coroutine comes out of
    // get(), which the tests that expect a BleError rely on.
    template <typename T>
    T run(asio::awaitable<T> op) {
        return loop->spawn(std::move(op)).get(kLimit);
    }

    // Everything posted to the loop before this call has run.
    void drain_loop() { loop->submit([] {}).get(kLimit); }

    // A peripheral with one service of one characteristic of every property.
    std::string add_plain_peripheral(const std::string& address) {
        Gatt profile{GattService(kTestService, std::vector<GattChar>{GattChar(
                                                   kTestChar, std::vector<std::string>{"read", "write", "write-without-response", "notify"})})};
        bluez_test::Advertisement adv;
        adv["Name"] = sdbus::Variant(std::string("plain"));
        adv["RSSI"] = sdbus::Variant(int16_t{-50});
        return mock.add_advertiser(adapter, address, adv, profile);
    }

    // Object path of the only characteristic that add_plain_peripheral() creates, under the device
    // path that function returns.
    static std::string char_path(const std::string& device) { return device + "/service000a/char000b"; }

    // Members are destroyed in reverse order, so the mock, declared first, outlives the central
    // and the loop. The loop in turn has to stand before the thread that runs it.
    MockBluez mock;
    std::string adapter;
    std::shared_ptr<ble::Central> central;
    std::shared_ptr<sensor::EventLoop> loop = sensor::EventLoop::create("bluez_test");
    sensor::DaemonThread loop_thread = sensor::start_loop_thread(loop, "bluez_test");
};

TEST_F(BluezBackend, ScanReportsEveryAdvertiserHeardWithItsTypedData) {
    bluez_test::Advertisement zaq;
    zaq["Name"] = sdbus::Variant(std::string("Headband-01"));
    // Sent in capitals; the scan has to report it in the spelling of gatt::SERVICE_GUID.
    zaq["UUIDs"] = sdbus::Variant(std::vector<std::string>{"0000FFD0-0000-1000-8000-00805F9B34FB"});
    zaq["RSSI"] = sdbus::Variant(int16_t{-48});
    zaq["ServiceData"] = sdbus::Variant(std::map<std::string, sdbus::Variant>{
        {gatt::SERVICE_GUID, sdbus::Variant(Bytes{0x01, 0x02, 0x0a, 0x0b, 0x0c, 0x0d})}});
    bluez_test::Advertisement rfstar;
    // Present but empty, unlike the third advertiser, which sends no name at all and must be
    // reported without one.
    rfstar["Name"] = sdbus::Variant(std::string(""));
    rfstar["UUIDs"] = sdbus::Variant(std::vector<std::string>{gatt::SERVICE_GUID, gatt::RFSTAR_SERVICE_GUID});
    rfstar["RSSI"] = sdbus::Variant(int16_t{-70});
    rfstar["ServiceData"] = sdbus::Variant(std::map<std::string, sdbus::Variant>{
        {gatt::RFSTAR_SERVICE_GUID, sdbus::Variant(Bytes{0x0d, 0x0c, 0x0b, 0x0a, 0x02, 0x01})}});
    bluez_test::Advertisement stranger;  // no name, only manufacturer data
    stranger["RSSI"] = sdbus::Variant(int16_t{-90});
    stranger["ManufacturerData"] = sdbus::Variant(std::map<uint16_t, sdbus::Variant>{{0x004c, sdbus::Variant(Bytes{2, 21})}});
    mock.add_advertiser(adapter, "C0:00:00:00:00:01", zaq, {});
    mock.add_advertiser(adapter, "C0:00:00:00:00:02", rfstar, {});
    mock.add_advertiser(adapter, "C0:00:00:00:00:03", stranger, {});
    // Heard by another adapter only.
    mock.add_advertiser(mock.add_own_adapter(), "C0:00:00:00:00:04", zaq, {});

    // A second round hears them again: the devices BlueZ already knows count once more.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto found = scan();
        // Has to be fatal, since the checks below index the result. Sorting by address puts the
        // three in the order in which they were added.
        ASSERT_EQ(found.size(), 3u);

        EXPECT_EQ(found[0].device.address, "C0:00:00:00:00:01");
        EXPECT_EQ(found[0].device.name, "Headband-01");
        EXPECT_EQ(found[0].adv.rssi, -48);
        EXPECT_EQ(found[0].adv.service_uuids, std::vector<std::string>{gatt::SERVICE_GUID});
        ASSERT_EQ(found[0].adv.service_data.size(), 1u);
        EXPECT_EQ(found[0].adv.service_data[0],
                  (std::pair<std::string, Bytes>{gatt::SERVICE_GUID, {0x01, 0x02, 0x0a, 0x0b, 0x0c, 0x0d}}));
        EXPECT_NE(found[0].device.handle, nullptr);

        // An empty name is a name.
        EXPECT_EQ(found[1].device.name, "");
        EXPECT_EQ(found[1].adv.service_uuids, (std::vector<std::string>{gatt::SERVICE_GUID, gatt::RFSTAR_SERVICE_GUID}));
        // Checked for null first, because the next line dereferences the result.
        ASSERT_NE(found[1].adv.find_service_data(gatt::RFSTAR_SERVICE_GUID), nullptr);
        EXPECT_EQ(*found[1].adv.find_service_data(gatt::RFSTAR_SERVICE_GUID), (Bytes{0x0d, 0x0c, 0x0b, 0x0a, 0x02, 0x01}));

        EXPECT_FALSE(found[2].device.name.has_value());
        EXPECT_EQ(found[2].adv.rssi, -90);
        EXPECT_TRUE(found[2].adv.service_data.empty());
        ASSERT_EQ(found[2].adv.manufacturer_data.size(), 1u);
        EXPECT_EQ(found[2].adv.manufacturer_data[0], (std::pair<uint16_t, Bytes>{0x004c, {2, 21}}));
    }
}

TEST_F(BluezBackend, ScanOfAQuietAdapterFindsNothing) { EXPECT_TRUE(scan().empty()); }

// The kit scans with its two services as filter: BlueZ then never reports anyone else.
TEST_F(BluezBackend, AFilteredScanAsksBlueZForItsServicesOnly) {
    bluez_test::Advertisement zaq;
    zaq["UUIDs"] = sdbus::Variant(std::vector<std::string>{"0000FFD0-0000-1000-8000-00805F9B34FB"});
    zaq["RSSI"] = sdbus::Variant(int16_t{-48});
    bluez_test::Advertisement stranger;
    stranger["UUIDs"] = sdbus::Variant(std::vector<std::string>{"0000180d-0000-1000-8000-00805f9b34fb"});
    stranger["RSSI"] = sdbus::Variant(int16_t{-40});
    mock.add_advertiser(adapter, "C0:00:00:00:00:01", zaq, {});
    const std::string other = mock.add_advertiser(adapter, "C0:00:00:00:00:03", stranger, {});

    const ble::ScannerSettings kit{std::vector<std::string>{gatt::RFSTAR_SERVICE_GUID, gatt::SERVICE_GUID}};
    const auto found = run(central->make_scanner(kit)->discover(kScanSeconds));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].device.address, "C0:00:00:00:00:01");
    // Looks at the bus objects themselves: had the backend merely dropped the stranger from its
    // own results, the device would still be listed here.
    EXPECT_EQ(ble::bluez::BluezBus::read_objects().count(other), 0u) << "BlueZ itself left the stranger out";
}

TEST_F(BluezBackend, ClientReadsWritesWithEitherTypeAndReportsTheMtu) {
    const auto device = add_plain_peripheral("C0:00:00:00:01:01");
    mock.set_mtu(device, 185);
    auto client = client_for("C0:00:00:00:01:01");
    // Nothing works before the link is up.
    EXPECT_THROW(run(client->read_gatt_char(kTestChar)), ble::BleError);
    // 23 is the MTU every BLE link starts from; the 185 set on the mock must show only once the
    // link is up.
    EXPECT_EQ(client->mtu_size(), 23);

    run(client->connect());
    EXPECT_TRUE(client->is_connected());
    EXPECT_EQ(client->mtu_size(), 185);
    // This backend has no connection parameters to report, even on a live link.
    EXPECT_FALSE(client->connection_parameters().has_value());

    std::vector<uint8_t> first{0x01, 0x02}, second{0x03};
    // The last argument asks for a response. The mock records true as "request" and false as
    // "command", and lists the writes in the order they were made.
    run(client->write_gatt_char(kTestChar, first, true));
    run(client->write_gatt_char(kTestChar, second, false));
    EXPECT_EQ(mock.writes(char_path(device)),
              (std::vector<std::pair<Bytes, std::string>>{{{0x01, 0x02}, "request"}, {{0x03}, "command"}}));

    mock.set_value(char_path(device), {0x2a, 0x00, 0xff});
    // Characteristic UUIDs match whatever their case.
    std::string upper = kTestChar;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(run(client->read_gatt_char(upper)), (Bytes{0x2a, 0x00, 0xff}));

    // The link is up here, so the error comes from the unknown characteristic alone.
    EXPECT_THROW(run(client->read_gatt_char("0000ffff-0000-1000-8000-00805f9b34fb")), ble::BleError);
    run(client->disconnect());
    EXPECT_FALSE(client->is_connected());
}

// Notifications through AcquireNotify's socket and through Value changes alike.
class BluezNotifications : public BluezBackend, public ::testing::WithParamInterface<bool> {};

TEST_P(BluezNotifications, ArriveInOrderOnTheClientLoopUntilStopped) {
    const bool acquire = GetParam();
    const auto device = add_plain_peripheral("C0:00:00:00:02:01");
    // With false the mock does not offer the socket, and the client has to fall back to Value
    // changes.
    mock.offer_acquire_notify(device, acquire);
    auto client = client_for("C0:00:00:00:02:01");
    run(client->connect());

    constexpr int kCount = 200;
    std::vector<Bytes> received;  // touched on the loop only
    // Atomic because the callback may set it on one thread while the test reads it on another.
    std::atomic<bool> off_loop{false};
    Counter arrived;
    ble::NotifyCallback on_value = [&](std::span<const uint8_t> bytes) {
        if (!loop->in_loop_thread()) off_loop = true;
        // The span only views the bytes, so they are copied for the comparison later on.
        received.emplace_back(bytes.begin(), bytes.end());
        arrived.add();
    };
    run(client->start_notify(kTestChar, on_value));
    for (int i = 0; i < kCount; ++i) {
        // The low byte of the index comes first. For i = 199 the value is c7 00 55; the second
        // byte stays 0 for all 200.
        Bytes value{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0x55};
        // One long value among the three-byte ones also shows that values are neither cut nor
        // joined on the way, whichever path carries them.
        if (i == 7) value.assign(244, 0xee);  // a full notification at this MTU
        mock.notify_async(char_path(device), value);
    }
    ASSERT_TRUE(arrived.wait_for_at_least(kCount));
    // The counter reaches 200 inside the last expected callback. Draining lets that callback
    // finish and lets surplus ones already posted run, so `received` can be read here without a
    // lock and its size shows duplicates.
    drain_loop();
    EXPECT_FALSE(off_loop);
    ASSERT_EQ(received.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        if (i == 7) {
            EXPECT_EQ(received[i], Bytes(244, 0xee));
            continue;
        }
        EXPECT_EQ(received[i], (Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0x55})) << i;
    }

    run(client->stop_notify(kTestChar));
    // With Value changes the mock can tell that nobody listens any more and notify() returns
    // false. The socket path is left out of this check, but in both cases the count below must
    // stay at 200.
    if (!acquire) {
        EXPECT_FALSE(mock.notify(char_path(device), {0x01}));
    }
    drain_loop();
    EXPECT_EQ(arrived.count(), kCount);
    run(client->disconnect());
}

INSTANTIATE_TEST_SUITE_P(Paths, BluezNotifications, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "AcquiredSocket" : "ValueChanges"; });

// Shows the pattern for exact counts: wait until the callback has come at least once, drain the
// loop so that a surplus call would have run, then compare the count.
TEST_F(BluezBackend, LinkLossReachesTheDisconnectCallbackOnce) {
    const auto device = add_plain_peripheral("C0:00:00:00:03:01");
    auto client = client_for("C0:00:00:00:03:01");
    Counter lost;
    client->set_disconnected_callback([&] { lost.add(); });
    run(client->connect());
    ble::NotifyCallback ignore = [](std::span<const uint8_t>) {};
    run(client->start_notify(kTestChar, ignore));

    mock.drop_link(device);
    ASSERT_TRUE(lost.wait_for_at_least(1));
    EXPECT_FALSE(client->is_connected());
    // After the loss an operation has to fail with an error instead of waiting for an answer.
    EXPECT_THROW(run(client->write_gatt_char(kTestChar, Bytes{1}, true)), ble::BleError);
    // Neither our own disconnect nor a second report of the same loss calls again.
    run(client->disconnect());
    mock.drop_link(device);
    mock.notify(char_path(device), {0x01});
    drain_loop();
    EXPECT_EQ(lost.count(), 1);

    // A new connection of the same client reports its own loss.
    run(client->connect());
    // Ending a live link ourselves does call the callback, taking the count from 1 to 2. The
    // disconnect further up added nothing because that loss had already been reported.
    run(client->disconnect());
    ASSERT_TRUE(lost.wait_for_at_least(2));
    drain_loop();
    EXPECT_EQ(lost.count(), 2);
}

TEST_F(BluezBackend, RefusedConnectFailsWithBlueZsReasonAndReportsNoLoss) {
    const auto device = add_plain_peripheral("C0:00:00:00:04:01");
    auto client = client_for("C0:00:00:00:04:01");
    Counter lost;
    client->set_disconnected_callback([&] { lost.add(); });
    // Sets the D-Bus error name and message, which must both reach the caller, joined by a colon.
    mock.refuse_connect(device, "org.bluez.Error.Failed", "le-connection-abort-by-local");
    try {
        run(client->connect());
        // Leaves the test at once if connect() does not throw.
        FAIL() << "connect succeeded";
    } catch (const ble::BleError& e) {
        EXPECT_NE(std::string(e.what()).find("org.bluez.Error.Failed: le-connection-abort-by-local"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(client->is_connected());
    // A callback posted by the failed attempt would run before this returns, so the zero below is
    // not just a matter of timing.
    drain_loop();
    EXPECT_EQ(lost.count(), 0);

    // Accepted again, the same client connects.
    mock.refuse_connect(device, "", "");
    run(client->connect());
    EXPECT_TRUE(client->is_connected());
    run(client->disconnect());
}

TEST_F(BluezBackend, ServicesThatNeverResolveFailTheConnectAtItsLimitAndEndTheLink) {
    const auto device = add_plain_peripheral("C0:00:00:00:05:01");
    // The link itself comes up, but the services are never reported as resolved, so connect() is
    // left waiting in its second stage.
    mock.hold_services(device, true);
    Counter link_down;
    MockBluez::Handlers handlers;
    // Watches the mock's side of the link, since the client's disconnect callback must stay silent
    // here. Only the end of this device's link counts.
    handlers.connected = [&](const std::string& path, bool up) {
        if (path == device && !up) link_down.add();
    };
    mock.set_handlers(handlers);
    ble::bluez::BluezTiming timing;
    // Shortened so that the test does not sit through the default wait.
    timing.services_resolved = 200ms;
    // A second central on the same adapter, because the timing is given when a central is made and
    // the fixture's uses the defaults.
    auto quick = ble::bluez::make_bluez_central({adapter, timing});
    ASSERT_NE(quick, nullptr);
    auto found = loop->spawn(quick->make_scanner()->discover(kScanSeconds)).get(kLimit);
    ASSERT_EQ(found.size(), 1u);
    auto client = found[0].device.handle->make_client(loop->context(), {});
    Counter lost;
    client->set_disconnected_callback([&] { lost.add(); });

    EXPECT_THROW(run(client->connect()), ble::BleError);
    EXPECT_FALSE(client->is_connected());
    // The half-made link is ended, and it was never a connection to report as lost.
    ASSERT_TRUE(link_down.wait_for_at_least(1));
    drain_loop();
    EXPECT_EQ(lost.count(), 0);
    // The handler refers to counters local to this test, while the mock lives until the fixture is
    // destroyed, so it has to be taken out before the test returns.
    mock.set_handlers({});
}

TEST_F(BluezBackend, AConnectCutShortByItsCallerEndsTheHalfMadeLink) {
    const auto device = add_plain_peripheral("C0:00:00:00:06:01");
    // Keeps connect() pending so that it is the caller's timeout that cuts it off.
    mock.hold_services(device, true);
    Counter link_down;
    MockBluez::Handlers handlers;
    handlers.connected = [&](const std::string& path, bool up) {
        if (path == device && !up) link_down.add();
    };
    mock.set_handlers(handlers);
    auto client = client_for("C0:00:00:00:06:01");

    // The caller's own limit, far shorter than the backend's wait for the services.
    EXPECT_THROW(run(sensor::with_timeout(client->connect(), 200ms)), sensor::TimeoutError);
    EXPECT_FALSE(client->is_connected());
    // The link may come down after the timeout has already been reported, so the test waits for it
    // instead of checking at once.
    ASSERT_TRUE(link_down.wait_for_at_least(1));
    // The handler holds a reference to link_down, which ends with this test; the mock does not.
    mock.set_handlers({});
}

// A simulated sensor played through the mock: the device client's command protocol and the
// data context's decoded stream, over the real backend.
struct SensorCase {
    // Serves as the test's name suffix and as part of its temporary directory, so it has to be
    // unique and hold only characters that gtest accepts in a name.
    const char* name;
    ble::sim::Family family;
    bool acquire_notify;
};

class BluezSimulatedSensor : public BluezBackend, public ::testing::WithParamInterface<SensorCase> {};

TEST_P(BluezSimulatedSensor, StreamsThroughTheDeviceClientAndDataContext) {
    const auto& param = GetParam();
    // Simulated time starts at the current wall clock, in milliseconds since the epoch.
    auto clock = std::make_shared<ble::sim::SimClock>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    auto sensor = std::make_shared<ble::sim::SimSensor>(ble::sim::SensorProfile::eeg_headband(param.family), clock);
    auto relay = bluez_test::SensorRelay::start(mock, adapter, sensor);
    // The device path comes from the relay, so this follows its start, and it must precede the
    // connection, which picks the way notifications travel.
    mock.offer_acquire_notify(relay->device_path(), param.acquire_notify);
    // From here on simulated time moves by itself, so the sensor can stream while the test thread
    // waits.
    clock->start_realtime();

    const auto found = scan_for(sensor->address());
    const auto family = kelvana::family_of(found.adv);
    ASSERT_TRUE(family.has_value());
    // The family is read from the advertisement alone; only RFSTAR may come out as universal.
    EXPECT_EQ(family->universal, param.family == ble::sim::Family::RFSTAR);

    // Removes the directory when the test ends, also when it ends early through an exception. It
    // is declared before the device, so the device is closed and gone before its capture file is
    // deleted.
    struct TempDir {
        std::filesystem::path path;
        ~TempDir() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } temp{std::filesystem::temp_directory_path() / ("bluez_test_" + std::to_string(::getpid()) + "_" + param.name)};
    const auto& dir = temp.path;
    std::filesystem::create_directories(dir);
    // Declared outside the block below because the device's callback refers to it and so has to
    // end first.
    Counter batches;
    {
        kelvana::DemoLimits limits;
        // A short delay, so that a repeated initialisation attempt does not slow the test down.
        limits.data_ctx.limits.init_retry_delay = 0.01;
        kelvana::DemoDevice device(found, *family, loop, limits);
        device.connect((dir / "capture.bin").string(), [&](const std::vector<sensor::SignalBatchPtr>& delivered) {
            // Counts batches, not deliveries: a delivery of three batches adds 3.
            for (size_t i = 0; i < delivered.size(); ++i) batches.add();
        });
        device.init(10);
        device.start();
        // Not fatal, so that a stream which falls short still goes through stop() and close()
        // below.
        EXPECT_TRUE(batches.wait_for_at_least(20));
        device.stop();
        // Checked before close(), which ends the link on purpose.
        EXPECT_FALSE(device.link_lost());
        EXPECT_EQ(device.close(), std::nullopt);
    }
    // Stopped before the sensor's records are examined, so simulated time no longer moves on by
    // itself.
    clock->stop_realtime();

    // The sensor got the client's commands, written with response, and streamed for it.
    const auto writes = sensor->writes();
    // Subscribing to notifications writes as well, so those descriptor writes are left out. Only a
    // write to the command characteristic that asked for a response counts.
    const bool any_command = std::any_of(writes.begin(), writes.end(), [&](const ble::sim::WriteRecord& w) {
        return !w.cccd && w.uuid == sensor->cmd_char() && w.with_response;
    });
    EXPECT_TRUE(any_command);
    EXPECT_GT(sensor->packages_sent(), 0u);
    relay->detach();
}

TEST_F(BluezBackend, ASensorThatDropsItsLinkReachesTheDeviceClientsDisconnectCallbackOnce) {
    // This clock is not started: the name query and the dropped link have to work without
    // simulated time moving on.
    auto clock = std::make_shared<ble::sim::SimClock>();
    auto sensor = std::make_shared<ble::sim::SimSensor>(ble::sim::SensorProfile::eeg_headband(ble::sim::Family::ZAQ), clock);
    auto relay = bluez_test::SensorRelay::start(mock, adapter, sensor);
    const auto found = scan_for(sensor->address());
    // Commands get a loop of their own, and the fixture's loop serves as the client's second
    // context, so the loss has to be reported correctly across two loops.
    auto command_loop = sensor::EventLoop::create("bluez_test_commands");
    auto command_thread = sensor::start_loop_thread(command_loop, "bluez_test_cmd");
    {
        sensor::vorlix::Vorlix client(found.device, sensor->cmd_char(), sensor->data_char(), false,
                                      &command_loop->context(), &loop->context(), sensor::BLEChipType::ZAQ);
        Counter lost;
        auto raw = std::make_shared<sensor::vorlix::Vorlix::RawQueue>(16);
        // Spawned on the command loop, which is the first of the two contexts the client was built
        // with.
        command_loop->spawn(client.connect([&](ble::GattClient*) { lost.add(); }, raw)).get(kLimit);
        // The command protocol answers over the bus before the link goes.
        EXPECT_EQ(command_loop->spawn(client.get_device_name()).get(kLimit), sensor->profile().name);

        sensor->drop_link();
        ASSERT_TRUE(lost.wait_for_at_least(1));
        // Gives a second report of the same loss the chance to arrive on the fixture's loop before
        // the exact count is taken.
        drain_loop();
        EXPECT_EQ(lost.count(), 1);
        EXPECT_FALSE(client.client()->is_connected());
    }
    // The block above has already destroyed the client, so no client is left using the command
    // loop when it stops; only then is its thread joined.
    command_loop->stop();
    command_thread.join_for(kLimit);
    relay->detach();
}

// Each family is paired with one way of receiving notifications, not with both: ZAQ runs over the
// acquired socket and RFSTAR over Value changes.
INSTANTIATE_TEST_SUITE_P(Families, BluezSimulatedSensor,
                         ::testing::Values(SensorCase{"ZaqAcquiredSocket", ble::sim::Family::ZAQ, true},
                                           SensorCase{"RfstarValueChanges", ble::sim::Family::RFSTAR, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
