/*
 * Tests scanning at three levels: a Device working against the simulated controller, ScanMerger
 * fed with hand-made reports, and transports closed or devices abandoned while a scan is on. In
 * the Device tests advertisements arrive on the host loop and are collected in Heard, where the
 * test thread waits for them. The shutdown tests look at the controller instead, at its scanning
 * state and at the order of opcodes it received.
 */
#include <gtest/gtest.h>

#include <map>

#include "ble/hci/host/device.h"
#include "ble/hci/host/hci_error.h"
#include "ble/sim/scenario.h"
#include "tests/ble/hci/hci_rig.h"

using namespace ble::hci;
using namespace hcitest;
using AD = AdvertisingData;

namespace {
// The scan starts only once power-on has finished. The device is taken by value, so the coroutine
// keeps it alive while it is suspended.
asio::awaitable<void> power_on_and_scan(std::shared_ptr<Device> device, bool active) {
    co_await device->power_on();
    co_await device->start_scanning(active);
}
// LE Set Scan Enable (on) alone, as a scan's last step.
asio::awaitable<void> start_scan(std::shared_ptr<Host> host) {
    // The first octet turns scanning on and the second leaves duplicate filtering off.
    Command enable{op::LE_SET_SCAN_ENABLE, {0x01, 0x00}};
    co_await host->send_sync_command(std::move(enable));
}
asio::awaitable<void> power_off(std::shared_ptr<Device> device) { co_await device->power_off(); }

// Advertisements by address, as they arrive on the host loop. Declared before the rig, so it
// outlives the scan: a test that ends early leaves the scan on until the rig closes the transport.
struct Heard {
    // Its mutex also guards by_address, which the host loop writes and the test thread reads.
    Waiter waiter;
    std::map<std::string, Advertisement> by_address;
    void add(const Advertisement& adv) {
        {
            std::lock_guard lock(waiter.mutex());
            // A later advertisement from the same address replaces the earlier one, so wait_for
            // counts distinct advertisers and not reports.
            by_address[adv.address] = adv;
        }
        waiter.notify();
    }
    bool wait_for(size_t n) {
        return waiter.wait([&] { return by_address.size() >= n; });
    }
};
}  // namespace

TEST(Scanning, ActiveScanMergesScanResponsesAndCarriesTheSensorsRealAdvertisingData) {
    Heard heard;
    HciRig rig;
    auto device = rig.host.on_loop([&] {
        auto d = Device::from_config_with_hci({}, rig.transport);
        // Registered before the scan starts, so no advertisement can arrive without a listener.
        d->on_advertisement([&](const Advertisement& adv) { heard.add(adv); });
        return d;
    });
    rig.host.run(power_on_and_scan(device, true));
    EXPECT_TRUE(rig.controller().active_scanning());

    // A separate copy of the scenario, used only as the list of expected sensors and their
    // profiles.
    auto radio = ble::sim::make_scenario("mixed", std::make_shared<ble::sim::SimClock>());
    ASSERT_TRUE(heard.wait_for(radio->sensors().size()));
    // Powering off comes before the lock below: add() needs the same mutex on the host loop, and
    // holding it while waiting for that loop could block both sides.
    rig.host.run(power_off(device));
    EXPECT_FALSE(rig.controller().scanning());

    std::lock_guard lock(heard.waiter.mutex());
    for (const auto& sensor : radio->sensors()) {
        const auto& p = sensor->profile();
        // The profile has the bare address, while the advertisement's address ends in /P.
        auto found = heard.by_address.find(p.address() + "/P");
        ASSERT_NE(found, heard.by_address.end()) << p.name;
        const Advertisement& adv = found->second;
        EXPECT_TRUE(adv.has_scan_response);
        EXPECT_TRUE(adv.connectable);
        EXPECT_EQ(adv.rssi, p.rssi);
        EXPECT_EQ(std::get<std::string>(adv.data.get(AD::COMPLETE_LOCAL_NAME)), p.name);
        // std::get throws when the field is absent or of another type, which fails the test at
        // that point.
        auto service = std::get<AD::ServiceData>(adv.data.get(AD::SERVICE_DATA));
        auto uuids = std::get<std::vector<Uuid>>(adv.data.get(AD::COMPLETE_LIST_OF_16_BIT_SERVICE_CLASS_UUIDS));
        EXPECT_EQ(uuids.at(0), Uuid::from_16(0xFFD0));
        // The two kinds differ in where and how they carry the MAC: ZAQ sends it in stored order
        // under 0xFFD0, the others send it reversed under 0x1812, which they also list as a second
        // service.
        if (p.family == ble::sim::Family::ZAQ) {
            EXPECT_EQ(service.first, Uuid::from_16(0xFFD0));
            EXPECT_EQ(service.second, Bytes(p.mac.begin(), p.mac.end()));
        } else {
            EXPECT_EQ(uuids.at(1), Uuid::from_16(0x1812));
            EXPECT_EQ(service.first, Uuid::from_16(0x1812));
            EXPECT_EQ(service.second, Bytes(p.mac.rbegin(), p.mac.rend()));
        }
    }
}

TEST(Scanning, PassiveScanHearsAdvertisementsWithoutScanResponses) {
    Heard heard;
    HciRig rig({}, {}, "headband");
    auto device = rig.host.on_loop([&] {
        auto d = Device::from_config_with_hci({}, rig.transport);
        d->on_advertisement([&](const Advertisement& adv) { heard.add(adv); });
        return d;
    });
    rig.host.run(power_on_and_scan(device, false));
    ASSERT_TRUE(heard.wait_for(1));
    rig.host.run(power_off(device));
    EXPECT_FALSE(rig.controller().active_scanning());
    std::lock_guard lock(heard.waiter.mutex());
    const auto& adv = heard.by_address.begin()->second;
    EXPECT_FALSE(adv.has_scan_response);
    // A missing field reads as monostate. The name is absent because it travels in the scan
    // response, which a passive scan does not request; the service data is in the advertisement
    // itself.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(adv.data.get(AD::COMPLETE_LOCAL_NAME)));
    EXPECT_TRUE(std::holds_alternative<AD::ServiceData>(adv.data.get(AD::SERVICE_DATA)));
}

TEST(ScanMerger, HoldsScannableAdvertisementsForTheirResponse) {
    const BdAddr a{1, 2, 3, 4, 5, 6};
    const BdAddr b{9, 9, 9, 9, 9, 9};
    // The types are those of the HCI advertising report: 0 is connectable and scannable, 3 is
    // non-connectable, 4 is a scan response.
    auto report = [](uint8_t type, BdAddr addr, Bytes data) { return AdvertisingReport{type, 0, addr, std::move(data), -50}; };
    // Each array holds one structure of length, type and data: flags here, a complete local name
    // below. An advertisement merged with its response therefore counts two.
    const Bytes adv_data{0x02, 0x01, 0x06};
    const Bytes rsp_data{0x03, 0x09, 'H', 'i'};

    struct Case {
        const char* what;
        bool active;
        std::vector<AdvertisingReport> reports;
        std::vector<std::pair<size_t, bool>> emitted;  // structures, has_scan_response
    };
    // In the second case the repeated advertisement releases the first and is itself held, so one
    // comes out of two. In the third the addresses differ, so nothing is merged and the single
    // result has one structure, not two.
    const Case cases[] = {
        {"active: advertisement then response", true, {report(0, a, adv_data), report(4, a, rsp_data)}, {{2, true}}},
        {"active: response never came", true, {report(0, a, adv_data), report(0, a, adv_data)}, {{1, false}}},
        {"active: response of another advertiser", true, {report(0, a, adv_data), report(4, b, rsp_data)}, {{1, true}}},
        {"active: non-connectable passes at once", true, {report(3, a, adv_data)}, {{1, false}}},
        {"passive: passes at once", false, {report(0, a, adv_data), report(0, a, adv_data)}, {{1, false}, {1, false}}},
    };
    for (const auto& c : cases) {
        ScanMerger merger;
        // Sets the mode before any report is fed; the fresh merger for each case means nothing
        // held carries over.
        merger.reset(c.active);
        std::vector<std::pair<size_t, bool>> emitted;
        for (const auto& r : c.reports)
            merger.feed(r, [&](const Advertisement& adv) { emitted.emplace_back(adv.data.structures().size(), adv.has_scan_response); });
        EXPECT_EQ(emitted, c.emitted) << c.what;
    }
}

// 127 in a report is "not available", not a signal of +127 dBm.
TEST(ScanMerger, AnRssiTheControllerCouldNotMeasureIsUnknown) {
    const BdAddr a{1, 2, 3, 4, 5, 6};
    auto report = [&](uint8_t type, int8_t rssi) { return AdvertisingReport{type, 0, a, {0x02, 0x01, 0x06}, rssi}; };
    struct Case {
        const char* what;
        bool active;
        std::vector<AdvertisingReport> reports;
        int rssi;
    };
    // In the active cases the advertisement waits for its response, so two reports give one signal
    // strength: the response's if it was measured, otherwise the advertisement's.
    const Case cases[] = {
        {"passive, not available", false, {report(0, 127)}, Advertisement::UNKNOWN_RSSI},
        {"passive, measured", false, {report(0, -40)}, -40},
        {"response not available keeps the advertisement's", true, {report(0, -50), report(4, 127)}, -50},
        {"response measured after an advertisement without", true, {report(0, 127), report(4, -60)}, -60},
    };
    for (const auto& c : cases) {
        ScanMerger merger;
        merger.reset(c.active);
        std::vector<int> heard;
        for (const auto& r : c.reports) merger.feed(r, [&](const Advertisement& adv) { heard.push_back(adv.rssi); });
        // Comparing whole vectors also checks that exactly one advertisement came out.
        EXPECT_EQ(heard, std::vector<int>{c.rssi}) << c.what;
    }
}

TEST(ScanningLeftOn, ClosingTheTransportTurnsOffTheScanItsHostLeftOn) {
    HciRig rig;
    auto device = rig.host.on_loop([&] { return Device::from_config_with_hci({}, rig.transport); });
    rig.host.run(power_on_and_scan(device, true));
    ASSERT_TRUE(rig.controller().scanning());
    // Closed from another loop, as the worker does at exit, while the round still scans.
    LoopThread other("closing loop");
    other.run(close(rig.transport));
    EXPECT_FALSE(rig.controller().scanning());
    EXPECT_TRUE(rig.transport->closed());
    const auto sent = rig.controller().received_opcodes();
    // Starting and stopping use the same opcode, so this shows only that a scan command came last;
    // the scanning() check above shows it was a stop.
    EXPECT_EQ(sent.back(), op::LE_SET_SCAN_ENABLE);
}

// The controller may scan before the host hears its answer to the scan start: a close in
// between still turns the scan off. With that answer held back the stop has no turn to go
// in; it goes out of turn once the close stops waiting, as the host's last word.
TEST(ScanningLeftOn, AScanStartNotYetAnsweredAtCloseIsTurnedOffToo) {
    HciRig rig;
    auto device = rig.host.on_loop([&] { return Device::from_config_with_hci({}, rig.transport); });
    rig.host.run(device->power_on());
    auto host = rig.host.on_loop([&] { return Host::for_transport(rig.transport); });
    // Set only after power-on, which itself waits for the controller's answers.
    rig.controller().hold_answers(true);
    // Spawned and not run to its end: with the answer held back, waiting here would block the
    // test.
    auto start = rig.host.loop->spawn(start_scan(host));
    // Makes sure the start has reached the controller before the close begins; otherwise there
    // would be no scan to turn off.
    ASSERT_TRUE(eventually([&] { return rig.controller().scanning(); }));
    LoopThread other("closing loop");
    other.run(close(rig.transport));
    EXPECT_TRUE(rig.transport->closed());
    // Polled, because the stop is sent without waiting for an answer and the controller may handle
    // it after close has returned.
    EXPECT_TRUE(eventually([&] { return !rig.controller().scanning(); }));
    const auto sent = rig.controller().received_opcodes();
    // The last two commands are the start and the stop, which share one opcode.
    EXPECT_EQ(std::vector<uint16_t>(sent.end() - 2, sent.end()),
              (std::vector<uint16_t>{op::LE_SET_SCAN_ENABLE, op::LE_SET_SCAN_ENABLE}));
    // The start never hears back: the close ends its wait.
    ASSERT_TRUE(start.wait_for(EVENT_LIMIT));
    EXPECT_THROW(start.get(EVENT_LIMIT), HciTransportLost);
}

TEST(ScanningLeftOn, TheNextHostsScanStopsAControllerThatWasLeftScanning) {
    ble::sim::SimControllerOptions options;
    options.scanning_survives_reset = true;
    Heard heard;
    HciRig rig(options);
    {
        // A scanner and its host that ended without stopping (their process went away
        // mid-round); the next host resets the controller, which goes on scanning.
        auto abandoned = rig.host.on_loop([&] { return Device::from_config_with_hci({}, rig.transport); });
        rig.host.run(power_on_and_scan(abandoned, true));
        // Released without power_off, so no stop is sent and the controller is still scanning when
        // the next host arrives.
        rig.host.on_loop([&] { abandoned.reset(); });
    }
    ASSERT_TRUE(rig.controller().scanning());
    auto next = rig.host.on_loop([&] {
        auto d = Device::from_config_with_hci({}, rig.transport);
        d->on_advertisement([&](const Advertisement& adv) { heard.add(adv); });
        return d;
    });
    // Marks where the abandoned device's commands end, so that they can be cut from the list
    // below.
    const size_t before = rig.controller().received_opcodes().size();
    rig.host.run(power_on_and_scan(next, false));
    EXPECT_TRUE(rig.controller().scanning());
    EXPECT_FALSE(rig.controller().active_scanning());  // the new parameters took
    auto sent = rig.controller().received_opcodes();
    sent.erase(sent.begin(), sent.begin() + static_cast<ptrdiff_t>(before));
    // The range below reaches back five entries from the end and would be invalid on a shorter
    // list.
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(sent.front(), op::RESET);
    // A controller refuses new scan parameters while it scans. So the first attempt is followed by
    // a scan enable command that stops the old scan, then the parameters are sent again and the
    // last command starts the new scan.
    EXPECT_EQ(std::vector<uint16_t>(sent.end() - 5, sent.end()),
              (std::vector<uint16_t>{op::LE_SET_RANDOM_ADDRESS, op::LE_SET_SCAN_PARAMETERS, op::LE_SET_SCAN_ENABLE,
                                     op::LE_SET_SCAN_PARAMETERS, op::LE_SET_SCAN_ENABLE}));
    rig.controller().advertising_tick();
    EXPECT_TRUE(heard.wait_for(1));
    rig.host.run(power_off(next));
    EXPECT_FALSE(rig.controller().scanning());
}
