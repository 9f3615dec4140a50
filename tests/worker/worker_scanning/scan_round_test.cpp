// Scan commands through the worker: both round kinds, empty rounds, discovery time-outs,
// failing rounds, dongle lending and the parked continuous scan.
#include <gtest/gtest.h>

#include "tests/worker/worker_scanning/scan_rig.h"

namespace sensor::testing {
namespace {

const std::vector<uint8_t> kZaqMac{0xC0, 0x4B, 0x10, 0x00, 0x00, 0x01};
const std::vector<uint8_t> kRfstarMacReversed{0x02, 0x00, 0x00, 0x20, 0x4B, 0xC0};

std::vector<ble::DiscoveredDevice> two_sensors_and_a_stranger() {
    return {advertiser("11:11:11:11:11:11", "Kelvana-H1", {kService}, {{kService, kZaqMac}}, -50),
            advertiser("22:22:22:22:22:22", "phone", {"0000180d-0000-1000-8000-00805f9b34fb"}, {}, -40),
            advertiser("33:33:33:33:33:33", "Kelvana-HR2", {kService, kRfstar}, {{kRfstar, kRfstarMacReversed}}, -70)};
}

// The service filter of every round: the two device families' services, in this order.
const std::vector<std::string> kKitServices{kRfstar, kService};

const char* const kTwoRecords =
    R"([{"address":"11:11:11:11:11:11","name":"Kelvana-H1","rssi":-50,"mac":"C0:4B:10:00:00:01",)"
    R"("service_uuids":["0000ffd0-0000-1000-8000-00805f9b34fb"],"service_data":{"0000ffd0-0000-1000-8000-00805f9b34fb":"c04b10000001"}},)"
    R"({"address":"33:33:33:33:33:33","name":"Kelvana-HR2","rssi":-70,"mac":"C0:4B:20:00:00:02",)"
    R"("service_uuids":["0000ffd0-0000-1000-8000-00805f9b34fb","00001812-0000-1000-8000-00805f9b34fb"],)"
    R"("service_data":{"00001812-0000-1000-8000-00805f9b34fb":"020000204bc0"}}])";

TEST(ScanRounds, BothRoundKindsPublishTheirRecordsAndFillTheDeviceTable) {
    ScanRig s;
    s.central->script(Discovery::heard(two_sensors_and_a_stranger()));
    s.central->script(Discovery::heard(two_sensors_and_a_stranger()));
    s.worker().set_pending_scan_period(7000);  // a start_scan that runs clears a parked period

    s.scan("scan_once", 1500);
    auto once = s.rig->next("scan_once_result");
    ASSERT_TRUE(once);
    EXPECT_EQ(once->dump(), std::string(R"({"type":"scan_once_result","devices":)") + kTwoRecords + "}");
    s.scan("start_scan", 2000);
    auto devices = s.rig->next("devices");
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->dump(), std::string(R"({"type":"devices","devices":)") + kTwoRecords + "}");

    EXPECT_EQ(s.central->timeouts(), (std::vector<double>{1.5, 2.0}));
    EXPECT_EQ(s.central->constructions(), 1);  // one scanner for the worker's life
    EXPECT_EQ(s.central->filters(), (std::vector<std::optional<std::vector<std::string>>>{kKitServices}));
    EXPECT_EQ(s.worker().pending_scan_period(), std::nullopt);
    EXPECT_EQ(s.connections->devices().get("C0:4B:10:00:00:01").value().scanned->address, "11:11:11:11:11:11");
    EXPECT_EQ(s.connections->devices().get("C0:4B:20:00:00:02").value().scanned->address, "33:33:33:33:33:33");
    EXPECT_FALSE(s.connections->devices().get("22:22:22:22:22:22"));
    EXPECT_TRUE(eventually([&] { return s.logs.has_controller("start_scan result: 2 device(s), spec=None"); }));
    EXPECT_FALSE(s.core->scan_borrowed());
    EXPECT_TRUE(s.seam->discarded().empty());  // native rounds never discard
}

TEST(ScanRounds, EmptyRoundsTimeOutsAndFailures) {
    ScanTiming timing;
    timing.round_grace = 50ms;
    ScanRig s(nullptr, timing);

    // Nothing heard: an empty list, and a device seen before stays in the table.
    s.central->script(Discovery::heard(two_sensors_and_a_stranger()));
    s.scan("scan_once");
    ASSERT_TRUE(s.rig->next("scan_once_result"));
    s.scan("start_scan");
    auto empty = s.rig->next("devices");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (Json{{"type", "devices"}, {"devices", Json::array()}}));
    EXPECT_TRUE(s.connections->devices().get("C0:4B:10:00:00:01"));

    // A discovery that never ends: after its limit an empty list of the round's own type.
    s.central->script(Discovery::hanging());
    s.scan("scan_once");
    auto timed_out = s.rig->next("scan_once_result");
    ASSERT_TRUE(timed_out);
    EXPECT_EQ(*timed_out, (Json{{"type", "scan_once_result"}, {"devices", Json::array()}}));
    EXPECT_TRUE(eventually([&] {
        return s.logs.has_controller("scan_once round timed out (dongle lost?), spec=None") &&
               s.logs.has_controller("scan_once result: 0 device(s), spec=None");
    }));

    // A failing discovery: an error message and no result.
    s.central->script(Discovery::failing("radio off"));
    s.scan("start_scan");
    auto error = s.rig->next("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, (Json{{"type", "error"}, {"message", "start_scan failed: radio off"}}));
    EXPECT_FALSE(s.rig->next("devices", 200ms));
    EXPECT_TRUE(eventually([&] {
        for (const auto& l : s.logs.lines())
            if (l.level == LEVEL_ERROR && l.text == "start_scan failed: radio off, spec=None") return true;
        return false;
    }));
}

TEST(ScanRounds, AFailedScannerConstructionIsReportedAndTheNextRoundBuildsIt) {
    ScanRig s;
    s.central->fail_next_construction();
    s.scan("scan_once");
    auto error = s.rig->next("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, (Json{{"type", "error"}, {"message", "scan_once failed: adapter unavailable"}}));
    // The waiting side gets its answer at once too: empty, saying why.
    auto failed = s.rig->next("scan_once_result");
    ASSERT_TRUE(failed);
    EXPECT_TRUE((*failed)["devices"].empty());
    EXPECT_EQ((*failed)["error"], "scan_once failed: adapter unavailable");
    s.central->script(Discovery::heard(two_sensors_and_a_stranger()));
    s.scan("scan_once");
    auto result = s.rig->next("scan_once_result");
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["devices"].size(), 2u);
    EXPECT_EQ(s.central->constructions(), 1);
}

// A negative period is a zero-length discovery with the usual grace, not a limit that has
// already run out.
TEST(ScanRounds, NegativePeriodScansForZeroSeconds) {
    ScanRig s;
    s.central->script(Discovery::heard(two_sensors_and_a_stranger()));
    s.scan("start_scan", -30000);
    auto devices = s.rig->next("devices");
    ASSERT_TRUE(devices);
    EXPECT_EQ((*devices)["devices"].size(), 2u);
    EXPECT_EQ(s.central->timeouts(), (std::vector<double>{0.0}));
}

TEST(ScanRounds, WithEveryDongleBusyScanOnceIsDroppedAndStartScanParked) {
    auto dongles = std::make_shared<FakeDongles>(std::vector<FakeDongles::Dongle>{{"usb:1-2", nullptr, nullptr}});
    ASSERT_TRUE(dongles->lend());  // held by a connection
    ScanRig s(dongles);
    s.worker().set_pending_scan_period(1234);
    s.scan("scan_once", 100);
    EXPECT_TRUE(eventually([&] {
        return s.logs.has_warning("Scan ignored: no free dongle (all in use)") &&
               s.logs.has_controller("scan_once skipped: no free dongle (all in use)");
    }));
    EXPECT_EQ(s.worker().pending_scan_period(), 1234);

    s.scan("start_scan", 800);
    EXPECT_TRUE(eventually([&] { return s.worker().pending_scan_period() == 800; }));
    EXPECT_TRUE(eventually(
        [&] { return s.logs.has_controller("start_scan skipped: no free dongle, pending until one is available"); }));
    EXPECT_FALSE(s.rig->next("scan_once_result", 100ms));
    EXPECT_FALSE(s.rig->next("devices", 100ms));
    EXPECT_EQ(s.central->discoveries(), 0);

    // No free dongle yet: the retry leaves the parked scan alone.
    s.core->retry_pending_scan(s.worker());
    EXPECT_EQ(s.worker().pending_scan_period(), 800);
    // The dongle comes back: the parked scan runs on it, once.
    dongles->give_back("usb:1-2");
    s.central->script(Discovery::heard(two_sensors_and_a_stranger()));
    s.core->retry_pending_scan(s.worker());
    EXPECT_EQ(s.worker().pending_scan_period(), std::nullopt);
    auto devices = s.rig->next("devices");
    ASSERT_TRUE(devices);
    EXPECT_EQ((*devices)["devices"].size(), 2u);
    EXPECT_TRUE(s.logs.has_controller("retrying pending scan (period=800) after dongle change"));
    EXPECT_TRUE(eventually([&] { return dongles->busy_count() == 0; }));
}

// Two rounds overlap on two dongles: the dongle flag a connect waits on stays up until the
// last of them has given its dongle back.
TEST(ScanRounds, OverlappingRoundsHoldTheBorrowFlagUntilTheLastOneEnds) {
    auto loop_a = EventLoop::create("dongle_a");
    auto loop_b = EventLoop::create("dongle_b");
    DaemonThread thread_a = start_loop_thread(loop_a, "dongle_a");
    DaemonThread thread_b = start_loop_thread(loop_b, "dongle_b");
    auto radio_a = std::make_shared<ScriptedCentral>();
    auto radio_b = std::make_shared<ScriptedCentral>();
    auto dongles = std::make_shared<FakeDongles>(std::vector<FakeDongles::Dongle>{
        {"usb:1-1", radio_a, loop_a}, {"usb:1-2", radio_b, loop_b}});
    ScanRig s(dongles);
    auto gate_a = std::make_shared<Gate>();
    auto gate_b = std::make_shared<Gate>();
    radio_a->script(Discovery::heard(two_sensors_and_a_stranger(), gate_a));
    radio_b->script(Discovery::heard({}, gate_b));

    s.scan("start_scan", 100);
    ASSERT_TRUE(eventually([&] { return radio_a->discoveries() == 1; }));
    const auto scanner = s.core->scanner();
    ASSERT_TRUE(scanner) << "a round on a dongle builds the worker's scanner too";
    s.scan("scan_once", 100);
    ASSERT_TRUE(eventually([&] { return radio_b->discoveries() == 1; }));
    EXPECT_EQ(s.core->scanner(), scanner) << "the round on the other dongle builds no new one";
    EXPECT_TRUE(s.core->scan_borrowed());
    EXPECT_EQ(dongles->busy_count(), 2u);

    gate_a->open();
    auto first = s.rig->next("devices");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["devices"].size(), 2u);
    ASSERT_TRUE(eventually([&] { return dongles->busy_count() == 1; }));
    EXPECT_TRUE(s.core->scan_borrowed());  // the other round still holds its dongle

    gate_b->open();
    ASSERT_TRUE(s.rig->next("scan_once_result"));
    EXPECT_TRUE(eventually([&] { return !s.core->scan_borrowed() && dongles->busy_count() == 0; }));
    EXPECT_TRUE(s.logs.has_controller("start_scan result: 2 device(s), spec=usb:1-1"));
    EXPECT_TRUE(eventually([&] { return s.logs.has_controller("scan_once result: 0 device(s), spec=usb:1-2"); }));
    EXPECT_EQ(s.central->constructions(), 0);  // each round scanned through its own dongle
    for (auto* radio : {radio_a.get(), radio_b.get()})
        EXPECT_EQ(radio->filters(), (std::vector<std::optional<std::vector<std::string>>>{kKitServices}));
    s.rig.reset();
    loop_a->stop();
    loop_b->stop();
    thread_a.join_for(5s);
    thread_b.join_for(5s);
}

// A round posted to a dongle loop that no longer runs: the waiting side still gets an empty
// list of the round's type, and the transport the abandoned round may hold is discarded
// before the dongle goes back to the pool.
TEST(ScanRounds, APostedRoundThatRunsOutOfTimeAnswersEmptyAndDiscardsTheTransport) {
    auto stuck_loop = EventLoop::create("dongle_stuck");  // never run
    auto dongles = std::make_shared<FakeDongles>(
        std::vector<FakeDongles::Dongle>{{"usb:3-1", std::make_shared<ScriptedCentral>(), stuck_loop}});
    ScanTiming timing;
    timing.round_grace = 20ms;
    timing.posted_round_margin = 30ms;
    ScanRig s(dongles, timing);

    s.scan("scan_once", 0);
    auto result = s.rig->next("scan_once_result");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (Json{{"type", "scan_once_result"}, {"devices", Json::array()}}));
    EXPECT_TRUE(eventually([&] { return dongles->busy_count() == 0 && !s.core->scan_borrowed(); }));
    EXPECT_EQ(s.seam->discarded(), (std::vector<std::string>{"usb:3-1"}));
    EXPECT_EQ(s.core->empty_rounds("usb:3-1"), 1);
    EXPECT_TRUE(eventually([&] { return s.logs.has_controller("scan_once round timed out (dongle lost?), spec=usb:3-1"); }));
    s.rig.reset();
    dongles->forget_loops();
}

}  // namespace
}  // namespace sensor::testing

namespace sensor::testing {
namespace {

// A radio whose discovery, like the platform's, stops its scan on every way out of it.
class ScanSessionCentral : public ble::Central, public std::enable_shared_from_this<ScanSessionCentral> {
public:
    std::atomic<int> started{0};
    std::atomic<int> stopped{0};
    std::string backend_name() const override { return "rudiz"; }
    std::unique_ptr<ble::Scanner> make_scanner(const ble::ScannerSettings&) override { return std::make_unique<Scanner>(shared_from_this()); }

private:
    struct Scanner : ble::Scanner {
        explicit Scanner(std::shared_ptr<ScanSessionCentral> c) : central(std::move(c)) {}
        asio::awaitable<std::vector<ble::DiscoveredDevice>> discover(double timeout_s) override {
            ++central->started;
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout_s)));
            try {
                co_await timer.async_wait(asio::use_awaitable);
            } catch (...) {
                ++central->stopped;
                throw;
            }
            ++central->stopped;
            co_return std::vector<ble::DiscoveredDevice>{};
        }
        std::shared_ptr<ScanSessionCentral> central;
    };
};

TEST(ScanRounds, AWorkerThatExitsDuringARoundStopsItsDiscovery) {
    for (const bool stop_scan_first : {false, true}) {
        auto radio = std::make_shared<ScanSessionCentral>();
        ScanRig s(nullptr, {}, radio);
        s.scan("start_scan", 600000);
        ASSERT_TRUE(eventually([&] { return radio->started == 1; }));
        if (stop_scan_first) s.rig->send(Json{{"type", "stop_scan"}});  // leaves the round running
        EXPECT_EQ(s.rig->terminate().status, 0);
        EXPECT_EQ(radio->stopped, 1) << (stop_scan_first ? "stop_scan, then terminate" : "terminate");
    }
}

}  // namespace
}  // namespace sensor::testing
