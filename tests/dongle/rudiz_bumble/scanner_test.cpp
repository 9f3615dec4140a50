/*
 * Exercises the scanner and the central above it against a simulated controller reached over a
 * unix socket. Starting a scan opens a transport and puts it in a process-wide cache keyed by the
 * dongle spec; stopping leaves it there for the next start, and a lost one is replaced. Scanner
 * calls are run on an explicit loop thread, and the rig closes the cached transport at the end.
 * Two tests need no controller and hand advertisements straight to the scanner.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "ble/hci/host/hci_error.h"
#include "ble/sim/scenario.h"
#include "ble/sim_controller/unix_server.h"
#include "ble/stack_log/stack_log.h"
#include "sensor/dongle/rudiz_bumble/bumble_central.h"
#include "sensor/dongle/rudiz_bumble/rudiz_scanner_bumble.h"
#include "sensor/dongle/rudiz_bumble/transport_cache.h"
#include "tests/ble/hci/hci_rig.h"
#include "tests/worker/radio_worker/log_capture.h"

using namespace sensor::rudiz_bumble;
using namespace hcitest;
using Bytes = std::vector<uint8_t>;

namespace {
const std::string SERVICE_GUID = "0000ffd0-0000-1000-8000-00805f9b34fb";
const std::string RFSTAR_SERVICE_GUID = "00001812-0000-1000-8000-00805f9b34fb";

// A simulated controller on a unix socket of its own, and the dongle spec that reaches it.
struct DongleRig {
    // The process id and a running counter give each rig its own socket path, and so its own key
    // in the transport cache. Initialization follows the declaration order below: the server and
    // the spec both need the path.
    explicit DongleRig(ble::sim::SimControllerOptions options = {}, std::string_view scenario = "mixed")
        : path(std::filesystem::temp_directory_path() /
               ("kvh_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".sock")),
          server(path.string(), std::move(options), ble::sim::scenario_advertisers(scenario)),
          spec("unix:" + path.string()) {}
    // The cache outlives the rig, so the transport is taken out and closed here, while the loop
    // and the server still exist. Errors are swallowed because an exception leaving a destructor
    // would end the process.
    ~DongleRig() {
        if (auto transport = transports().take(spec)) {
            try {
                loop.run(close(transport));
            } catch (...) {
            }
        }
    }

    std::shared_ptr<RudizScannerBumble> scanner(std::string mode = "active",
                                                std::optional<std::vector<std::string>> filter = std::nullopt) {
        ScannerOptions options;
        options.cfg = BumbleTransportCfg::from_spec(spec);
        options.host_mode = true;
        return std::make_shared<RudizScannerBumble>(nullptr, std::move(filter), mode, options);
    }
    // False means either a scan that is not active or no current controller at all; the callback
    // gets a null pointer in the latter case.
    bool controller_active() {
        return server.with_current([](ble::sim::SimController* c) { return c && c->active_scanning(); });
    }

    static inline int counter = 0;
    std::filesystem::path path;
    ble::sim::UnixControllerServer server;
    std::string spec;
    LoopThread loop{"dongle_event_test"};
};

// The pointer is taken by value, so the coroutine itself keeps the scanner alive until the call
// has finished.
asio::awaitable<void> start(std::shared_ptr<RudizScannerBumble> s) { co_await s->start(); }
asio::awaitable<void> stop(std::shared_ptr<RudizScannerBumble> s) { co_await s->stop(); }

// Builds a parsed advertisement without a radio, for tests that call on_advertisement directly.
ble::hci::Advertisement report(const std::string& address, Bytes data, int rssi = -50) {
    ble::hci::Advertisement adv;
    adv.address = address;
    adv.rssi = rssi;
    adv.data = ble::hci::AdvertisingData::parse(data);
    return adv;
}
}  // namespace

TEST(RudizScannerBumble, StopLeavesTheTransportCachedAndTheNextStartReusesIt) {
    DongleRig rig;
    auto first = rig.scanner();
    rig.loop.run(start(first));
    auto transport = transports().get(rig.spec);
    ASSERT_TRUE(transport);
    rig.loop.run(stop(first));
    EXPECT_FALSE(first->dev());
    // Same pointer as before the stop, so the transport was kept and not replaced by an equal one.
    EXPECT_EQ(transports().get(rig.spec), transport);
    EXPECT_FALSE(transport->closed());
    // A repeated stop is an error with a fixed text, not a silent no-op. FAIL() returns from the
    // test without throwing, so the handler below sees only the scanner's own exception.
    try {
        rig.loop.run(stop(first));
        FAIL() << "second stop succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Scanner not started");
    }

    auto second = rig.scanner();
    rig.loop.run(start(second));
    EXPECT_EQ(transports().get(rig.spec), transport);
    // The server counts accepted connections, which confirms from the far side that the second
    // start opened nothing.
    EXPECT_EQ(rig.server.connections(), 1) << "the dongle was opened once";
    rig.loop.run(stop(second));
}

// A dongle pulled out (or whose pipe failed) loses its transport: the next scan opens the
// device afresh instead of taking the dead transport from the cache.
TEST(RudizScannerBumble, ALostTransportLeavesTheCacheAndTheNextStartOpensTheDongleAfresh) {
    DongleRig rig;
    auto first = rig.scanner();
    rig.loop.run(start(first));
    auto lost = transports().get(rig.spec);
    ASSERT_TRUE(lost);
    rig.server.disconnect_current();
    // The loss is noticed asynchronously, after the server drops the connection. Starting the
    // second scanner before that could still pick up the old transport.
    ASSERT_TRUE(eventually([&] { return lost->lost(); }));

    auto second = rig.scanner();
    rig.loop.run(start(second));
    auto fresh = transports().get(rig.spec);
    ASSERT_TRUE(fresh);
    // `lost` is still held here, so the new transport cannot have been given the same address and
    // the comparison is reliable.
    EXPECT_NE(fresh, lost);
    EXPECT_TRUE(lost->closed()) << "the dead transport is closed, not left holding the device";
    EXPECT_EQ(rig.server.connections(), 2);
    EXPECT_TRUE(rig.controller_active());
    rig.loop.run(stop(second));
}

TEST(RudizScannerBumble, TheFirstLoopToScanIsRecordedAsTheTransportsOwner) {
    DongleRig rig;
    auto scanner = rig.scanner();
    rig.loop.run(start(scanner));
    auto transport = transports().get(rig.spec);
    EXPECT_EQ(transport->owner_loop(), rig.loop.loop);
    EXPECT_EQ(transport->owner_thread(), "dongle_event_test");
    rig.loop.run(stop(scanner));

    // A later start keeps the first record.
    LoopThread elsewhere("elsewhere");
    // A direct attempt to record another loop, followed by a restart, must leave the first owner
    // in place.
    transport->record_owner(elsewhere.loop, "elsewhere");
    rig.loop.run(start(scanner));
    EXPECT_EQ(transport->owner_loop(), rig.loop.loop);
    EXPECT_EQ(transport->owner_thread(), "dongle_event_test");
    rig.loop.run(stop(scanner));
}

TEST(RudizScannerBumble, AFailingStartRecordsNothingAndItsErrorReachesTheCaller) {
    ble::sim::SimControllerOptions options;
    options.refused_opcodes = {{0x200C, 0x0C}};  // LE Set Scan Enable: Command Disallowed
    DongleRig rig(options);
    auto scanner = rig.scanner();
    // The refusal comes after the transport has been opened, so this start fails halfway: the
    // transport is cached and the scanner has its device, but no owner has been recorded.
    EXPECT_THROW(rig.loop.run(start(scanner)), ble::hci::HciError);
    auto transport = transports().get(rig.spec);
    ASSERT_TRUE(transport) << "the opened transport stays cached";
    EXPECT_FALSE(transport->owner_thread());
    ASSERT_TRUE(scanner->dev()) << "a device that failed to scan can still be stopped";
    // Stopping must work after the failed start; an exception here would fail the test.
    rig.loop.run(stop(scanner));
}

TEST(RudizScannerBumble, ScanningModeOtherThanActiveScansPassively) {
    // The mode is compared exactly: "Active" with a capital letter scans passively, and an unknown
    // word is accepted without an error.
    for (const std::string mode : {"passive", "Active", "anything"}) {
        DongleRig rig;
        auto scanner = rig.scanner(mode);
        rig.loop.run(start(scanner));
        EXPECT_FALSE(rig.controller_active()) << mode;
        rig.loop.run(stop(scanner));
    }
    // The counter-check: without it, the loop above would also pass if active scanning were never
    // reported.
    DongleRig rig;
    auto scanner = rig.scanner("active");
    rig.loop.run(start(scanner));
    EXPECT_TRUE(rig.controller_active());
    rig.loop.run(stop(scanner));
}

TEST(RudizScannerBumble, RecordsTheLatestAdvertisementPerAddressAndHonoursTheFilter) {
    int callbacks = 0;
    ScannerOptions options;
    // The path need not exist, because constructing a scanner and feeding it advertisements does
    // not open the transport.
    options.cfg = BumbleTransportCfg::from_spec("unix:/nonexistent");
    RudizScannerBumble scanner([&](const ble::BLEDevice&, const ble::AdvertisementData&) { ++callbacks; },
                               std::vector<std::string>{SERVICE_GUID}, "active", options);
    // Two structures: a complete 16-bit list holding ffd0, then service data for ffd0 with the
    // payload 01 02. The second variant appends the complete name "HB".
    const Bytes listed{0x03, 0x03, 0xD0, 0xFF, 0x05, 0x16, 0xD0, 0xFF, 0x01, 0x02};
    Bytes named = listed;
    named.insert(named.end(), {0x03, 0x09, 'H', 'B'});

    // The only listed UUID is 1812, which the filter does not contain, so neither the record nor
    // the callback may see this report.
    scanner.on_advertisement(report("AA:AA:AA:AA:AA:AA/P", {0x03, 0x03, 0x12, 0x18}));  // filtered out
    EXPECT_TRUE(scanner.seen_devices().empty());
    EXPECT_EQ(callbacks, 0);

    // Two reports from one address leave one record holding the later name and RSSI, yet the
    // callback runs for both.
    scanner.on_advertisement(report("01:02:03:04:05:06/P", listed, -70));
    scanner.on_advertisement(report("01:02:03:04:05:06/P", named, -40));
    auto seen = scanner.seen_devices();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].device.address, "01:02:03:04:05:06/P");
    EXPECT_EQ(seen[0].device.name, "HB");
    EXPECT_EQ(seen[0].adv.rssi, -40);
    EXPECT_EQ(callbacks, 2);

    scanner.on_advertisement(report("0A:0B:0C:0D:0E:0F", listed));
    seen = scanner.seen_devices();
    ASSERT_EQ(seen.size(), 2u);
    // A report without a name gives an empty string, not an absent optional, in the device as well
    // as in the advertisement data.
    EXPECT_EQ(seen[1].device.name, std::optional<std::string>(""));
    EXPECT_EQ(seen[1].adv.local_name, std::optional<std::string>(""));
    EXPECT_EQ(seen[1].adv.service_data.at(0).first, SERVICE_GUID);

    try {
        scanner.set_scanning_filter();
        FAIL();
    } catch (const NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "set_scanning_filter is not implemented yet.");
    }
}

// The scanner's records go to its own logger, which the kit's bridge forwards as they are.
TEST(RudizScannerBumble, APeerNameIsEscapedInTheLog) {
    sensor::testing::LogCapture log;  // debug on: the scanner's debug records are made
    // Keeps the logger name with the formatted text, so the comparison below covers both.
    struct Records : ble::ExternalLogHandler {
        std::vector<std::string> texts;
        void emit(const ble::ExternalLogRecord& r) override { texts.push_back(r.name + ": " + format(r)); }
    };
    auto records = std::make_shared<Records>();
    ble::ExternalLogging::instance().add_handler("sensor.rudiz_bumble", records);
    RudizScannerBumble scanner(nullptr, std::nullopt, "active", {BumbleTransportCfg::from_spec("unix:/x"), true, {}});
    // 0x0D is 13: one type byte, the 11 bytes of "evil\nforged" and the closing '!'. Changing the
    // name means changing this length.
    Bytes data{0x0D, 0x09};
    const std::string name = "evil\nforged";
    data.insert(data.end(), name.begin(), name.end());
    data.push_back('!');
    scanner.on_advertisement(report("01:02:03:04:05:06/P", data));
    // The logging instance is shared by the whole process, so it is cleared before the test ends.
    // The collected texts stay available through `records`.
    ble::ExternalLogging::instance().clear_for_tests();
    EXPECT_EQ(records->texts, std::vector<std::string>{
                                  "sensor.rudiz_bumble.scanner: advertisement: 01:02:03:04:05:06/P name=evil\\x0aforged!"});
}

TEST(BumbleCentral, ADiscoveryRoundYieldsBothSensorFamiliesWithTheirMacInServiceData) {
    DongleRig rig;
    BumbleCentral central(rig.spec, rig.loop.loop, std::vector<std::string>{RFSTAR_SERVICE_GUID, SERVICE_GUID});
    EXPECT_EQ(central.backend_name(), "bumble");
    auto scanner = central.make_scanner();
    // The round is awaited on a loop other than the dongle's own, so the central has to carry the
    // work across loops.
    LoopThread caller("worker scan loop");
    // A round long enough for an advertising round of the controller (every 100 ms) to arrive.
    auto found = caller.run(scanner->discover(1.0));

    // A second copy of the same scenario serves as the reference; its profiles supply the expected
    // names, addresses and RSSI values.
    auto radio = ble::sim::make_scenario("mixed", std::make_shared<ble::sim::SimClock>());
    ASSERT_EQ(found.size(), radio->sensors().size());
    for (const auto& sensor : radio->sensors()) {
        const auto& p = sensor->profile();
        // Found addresses carry the suffix "/P", which the profile's address lacks.
        auto it = std::find_if(found.begin(), found.end(), [&](const auto& d) { return d.device.address == p.address() + "/P"; });
        ASSERT_NE(it, found.end()) << p.name;
        EXPECT_EQ(it->device.name, p.name);
        EXPECT_EQ(it->adv.rssi, p.rssi);
        EXPECT_NE(std::find(it->adv.service_uuids.begin(), it->adv.service_uuids.end(), SERVICE_GUID), it->adv.service_uuids.end());
        const Bytes mac(p.mac.begin(), p.mac.end());
        // Both families list ffd0 as a service, but they differ in where the MAC travels: ZAQ
        // sends it in profile order under ffd0, the other family byte-reversed under 1812.
        if (p.family == ble::sim::Family::ZAQ) {
            ASSERT_TRUE(it->adv.find_service_data(SERVICE_GUID));
            EXPECT_EQ(*it->adv.find_service_data(SERVICE_GUID), mac);
        } else {
            ASSERT_TRUE(it->adv.find_service_data(RFSTAR_SERVICE_GUID));
            EXPECT_EQ(*it->adv.find_service_data(RFSTAR_SERVICE_GUID), Bytes(mac.rbegin(), mac.rend()));
        }
    }
    EXPECT_TRUE(transports().get(rig.spec)) << "the round leaves the transport cached";
}
