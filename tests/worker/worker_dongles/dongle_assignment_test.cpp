/*
 * Checks how USB dongles are lent to devices by MAC: assign() picks one, release() gives it back,
 * and wait_scan_dongle_release() is a coroutine that waits for one a scan round holds. Each test
 * builds its own DongleRig from a list of specs, so no loan carries over. Tests take dongles
 * straight from the backend pool to play another holder, and set scan_borrowed to tell a waiter
 * that a scan has one. Results are read from the returned spec and kwargs, the dongle recorded for
 * the MAC, and the log lines.
 */
#include <gtest/gtest.h>

#include <any>

#include "sensor/base/common_tools/await_future.h"
#include "tests/worker/worker_dongles/dongle_rig.h"

namespace sensor::testing {
namespace {

const std::string kMac = "AA:BB:CC:DD:EE:01";
const std::string kOther = "AA:BB:CC:DD:EE:02";

// The affinity is a topology string, not a spec, and has to be in the device's entry before
// assign() runs.
void set_affinity(DongleRig& rig, const std::string& mac, std::string topology) {
    rig.connections->devices().update(mac, [&](DeviceEntry& e) { e.dongle_affinity = std::move(topology); });
}

TEST(DongleAssignment, NativeBackendLendsNothing) {
    DongleRig rig({}, {{"KELVANA_BLE_BACKEND", "rudiz"}});
    ASSERT_FALSE(rig.dongles->user_space());
    const auto got = rig.dongles->assign(kMac);
    // No spec but present, empty kwargs means this backend has no dongle to lend; a pool that has
    // run out returns no kwargs at all.
    EXPECT_EQ(got.spec, std::nullopt);
    ASSERT_TRUE(got.kwargs.has_value());
    EXPECT_TRUE(got.kwargs->empty());
    rig.dongles->release(kMac);
    EXPECT_EQ(rig.dongle_of(kMac), std::nullopt);
    EXPECT_EQ(rig.reconnect_retries.load(), 0);
    EXPECT_TRUE(rig.lines_at().empty());
}

TEST(DongleAssignment, PreferenceFallbackAndPlainLines) {
    struct Case {
        const char* what;
        std::optional<std::string> affinity;
        bool preferred_busy;
        std::string expected;
        // The complete INFO output in order, so one extra line also fails the case.
        Specs lines;
    };
    const std::string topo2 = "usb:10d7:b012@1:2";
    const Case cases[] = {
        {"no affinity: first free", std::nullopt, false, "usb:1-1", {"Assign dongle usb:1-1 to " + kMac}},
        {"last dongle free", topo2, false, "usb:1-2",
         {"Assign preferred dongle usb:1-2 to " + kMac + " (affinity " + topo2 + ")", "Assign dongle usb:1-2 to " + kMac}},
        {"last dongle busy", topo2, true, "usb:1-1",
         {"Preferred dongle (" + topo2 + ") not available for " + kMac + ", fall back to usb:1-1",
          "Assign dongle usb:1-1 to " + kMac}},
        {"last dongle moved or another model in its port", "usb:10d7:b012@1:7", false, "usb:1-1",
         {"Preferred dongle (usb:10d7:b012@1:7) not available for " + kMac + ", fall back to usb:1-1",
          "Assign dongle usb:1-1 to " + kMac}},
    };
    for (const auto& c : cases) {
        DongleRig rig({"usb:1-1", "usb:1-2", "usb:1-3"});
        // The affinity is compared with these topologies to find a spec: topo2 leads to usb:1-2.
        // The whole string has to match, as usb:10d7:b012@1:7 differs only after the @ and still
        // falls back to usb:1-1.
        rig.worker().set_spec_topology({{"usb:1-1", "usb:33fa:0001@1:1"}, {"usb:1-2", topo2}, {"usb:1-3", "usb:33fa:0001@1:3"}});
        if (c.affinity) set_affinity(rig, kMac, *c.affinity);
        if (c.preferred_busy) {
            ASSERT_EQ(rig.dongles->ble_backend()->allocate("usb:1-2"), "usb:1-2");
        }
        const auto got = rig.dongles->assign(kMac);
        EXPECT_EQ(got.spec, c.expected) << c.what;
        ASSERT_TRUE(got.kwargs.has_value()) << c.what;
        EXPECT_EQ(std::any_cast<rudiz_bumble::BumbleTransportCfg>(got.kwargs->at("cfg")).to_string(), c.expected);
        EXPECT_EQ(rig.dongle_of(kMac), c.expected) << c.what;
        EXPECT_EQ(rig.lines_at(LEVEL_INFO), c.lines) << c.what;
    }
}

TEST(DongleAssignment, NoFreeDongleKeepsTheHeldEntryAndOverwriteFreesTheOld) {
    DongleRig rig({"usb:1-1", "usb:1-2"});
    auto pool = rig.dongles->ble_backend();
    ASSERT_EQ(rig.dongles->assign(kMac).spec, "usb:1-1");
    // Assigned again while still holding usb:1-1: moved to usb:1-2, the old one freed.
    ASSERT_EQ(rig.dongles->assign(kMac).spec, "usb:1-2");
    EXPECT_EQ(rig.lines_at(LEVEL_WARNING),
              Specs{"assign dongle usb:1-2 to " + kMac + " overwrites unreleased usb:1-1, releasing old"});
    // Of two dongles kMac now holds one, so a count of 1 shows usb:1-1 went back.
    EXPECT_EQ(pool->free_count(), 1u);
    ASSERT_EQ(rig.dongles->assign(kOther).spec, "usb:1-1");
    const size_t lines = rig.lines_at().size();
    // Nothing is free now, so unlike in the move above the held usb:1-2 must not be given up, and
    // no line is logged.
    const auto none = rig.dongles->assign(kMac);
    EXPECT_EQ(none.spec, std::nullopt);
    EXPECT_EQ(none.kwargs, std::nullopt);
    EXPECT_EQ(rig.dongle_of(kMac), "usb:1-2");
    EXPECT_EQ(rig.lines_at().size(), lines);
}

TEST(DongleAssignment, WaitReturnsAtOnceWhenNoScanHoldsADongle) {
    DongleRig rig({"usb:1-1"});
    ASSERT_TRUE(rig.dongles->assign(kOther).spec);
    auto loop = rig.worker().ensure_vorlix_loop();
    // The only dongle is lent to a device and scan_borrowed was not set, so there is nothing to
    // wait for; the log holding just kOther's line shows that no wait was announced.
    const auto got = loop->spawn(rig.dongles->wait_scan_dongle_release(kMac)).get(30s);
    EXPECT_EQ(got.spec, std::nullopt);
    EXPECT_EQ(got.kwargs, std::nullopt);
    EXPECT_TRUE(rig.lines_at(LEVEL_INFO) == Specs{"Assign dongle usb:1-1 to " + kOther});
}

TEST(DongleAssignment, WaitTakesTheDongleTheScanGivesBack) {
    DongleRig rig({"usb:1-1"});
    auto pool = rig.dongles->ble_backend();
    ASSERT_EQ(pool->allocate(), "usb:1-1");  // a scan round holds the only dongle
    rig.scan_borrowed = true;
    auto loop = rig.worker().ensure_vorlix_loop();
    auto waiting = loop->spawn(rig.dongles->wait_scan_dongle_release(kMac));
    // The first INFO line is the waiter announcing itself; releasing sooner could let it find a
    // free dongle and never wait.
    ASSERT_TRUE(eventually([&] {
        return !rig.lines_at(LEVEL_INFO).empty();
    }));
    EXPECT_FALSE(waiting.done());
    pool->release("usb:1-1");  // the round ends
    const auto got = waiting.get(30s);
    rig.scan_borrowed = false;
    EXPECT_EQ(got.spec, "usb:1-1");
    EXPECT_EQ(rig.lines_at(LEVEL_INFO), (Specs{"No free dongle for " + kMac + ", waiting for in-flight scan to release",
                                               "Assign dongle usb:1-1 to " + kMac}));
}

TEST(DongleAssignment, WaitGivesUpAtItsLimitOrWhenTheScanStopsHolding) {
    DongleTiming timing = fast_dongle_timing();
    timing.scan_release_wait = 50ms;
    DongleRig rig({"usb:1-1"}, {}, timing);
    ASSERT_TRUE(rig.dongles->ble_backend()->allocate());
    rig.scan_borrowed = true;
    auto loop = rig.worker().ensure_vorlix_loop();
    // The flag stays set and nothing is released, so only the 50 ms limit can end this wait.
    EXPECT_EQ(loop->spawn(rig.dongles->wait_scan_dongle_release(kMac)).get(30s).spec, std::nullopt);
    // Another waiter whose scan clears the flag without giving the dongle to it.
    DongleTiming patient = fast_dongle_timing();
    DongleRig rig2({"usb:1-1"}, {}, patient);
    ASSERT_TRUE(rig2.dongles->ble_backend()->allocate());
    rig2.scan_borrowed = true;
    auto waiting = rig2.worker().ensure_vorlix_loop()->spawn(rig2.dongles->wait_scan_dongle_release(kMac));
    // The dongle stays allocated, so the result is empty whether the waiter sees the flag drop
    // midway or had not started yet.
    rig2.scan_borrowed = false;
    EXPECT_EQ(waiting.get(30s).spec, std::nullopt);
}

TEST(DongleAssignment, ReleaseCatchesUpWithTheEnumerationAndRetries) {
    DongleRig rig({"usb:1-1", "usb:1-2", "usb:1-3"});
    auto owner = EventLoop::create("owner");
    auto owner_thread = start_loop_thread(owner, "owner");
    ASSERT_TRUE(owner->wait_until_running(30s));
    auto transport = std::make_shared<ScriptedTransport>(owner, ScriptedTransport::Close::quick);
    // Registered under the spec so that the removal of usb:1-1 finds a transport to close.
    rudiz_bumble::transports().put("usb:1-1", transport);
    ASSERT_EQ(rig.dongles->assign(kMac).spec, "usb:1-1");
    ASSERT_EQ(rig.dongles->assign(kOther).spec, "usb:1-2");
    rig.worker().ensure_device_loops(kOther);
    // The monitor has recorded a new enumeration the main loop has not applied yet:
    // both lent dongles are gone.
    rig.worker().set_dongle_specs({"usb:1-3"});
    // Releasing also applies the recorded enumeration, which cuts the pool from three specs to
    // usb:1-3.
    rig.on_main([&] { rig.dongles->release(kMac); });
    EXPECT_EQ(rig.dongles->ble_backend()->transport_specs(), Specs{"usb:1-3"});
    EXPECT_EQ(rig.dongle_of(kMac), std::nullopt);
    EXPECT_EQ(rig.dongle_of(kOther), std::nullopt);  // handed to the departure handling
    auto error = rig.rig->next("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, (Json{{"type", "error"}, {"device_mac", kOther}, {"message", "USB BLE dongle usb:1-2 unplugged"}}));
    // The close runs on the transport's own loop, so it is polled for rather than expected to be
    // done when release() returns.
    ASSERT_TRUE(eventually([&] { return transport->closes() == 1; }));
    EXPECT_EQ(transport->closed_on(), "owner");
    EXPECT_EQ(rudiz_bumble::transports().get("usb:1-1"), nullptr);
    // Two dongles went, yet each retry hook runs once.
    EXPECT_EQ(rig.scan_retries.load(), 1);
    EXPECT_EQ(rig.reconnect_retries.load(), 1);
    // Only kOther is scheduled to reconnect: it lost its dongle, whereas kMac gave its own up.
    ASSERT_TRUE(eventually([&] { return rig.scheduled() == Specs{kOther}; }));

    // Releasing again does nothing at all.
    const Specs lines = rig.lines_at(LEVEL_INFO);
    rig.on_main([&] { rig.dongles->release(kMac); });
    EXPECT_EQ(rig.lines_at(LEVEL_INFO), lines);
    EXPECT_EQ(rig.scan_retries.load(), 1);
    owner->stop();
}

}  // namespace
}  // namespace sensor::testing
