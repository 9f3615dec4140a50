/*
 * Drives the worker's dongle handling through reported changes and checks its announcements, logs
 * and retries. Each test builds a DongleRig and passes report() the full list of dongles now
 * present, not a difference. report() returns once the main loop has handled the change, so
 * counters and log lines can be read straight after it, while work that continues on other loops
 * is polled with eventually(). Messages stay queued until taken, so a test takes the start-up
 * backend_info before it expects a later one.
 */
#include <gtest/gtest.h>

#include "tests/worker/worker_dongles/dongle_rig.h"

namespace sensor::testing {
namespace {

const std::string kDeviceMac = "AA:BB:CC:DD:EE:01";

Json backend_info(std::string backend, std::string transport) {
    return Json{{"type", "backend_info"}, {"backend", std::move(backend)}, {"transport", std::move(transport)}};
}

TEST(DongleChanges, StartUpAnnouncesTheChosenBackend) {
    {
        DongleRig rig({"usb:1-1", "usb:1-2"});
        EXPECT_EQ(rig.rig->next("backend_info"), backend_info("bumble", "usb:1-1,usb:1-2"));
        EXPECT_TRUE(rig.worker().user_space_backend());
        EXPECT_EQ(rig.worker().dongle_specs(), (Specs{"usb:1-1", "usb:1-2"}));
    }
    {
        // The environment value wins over the detected dongle, and its leading space and capital
        // letter do not matter: " Rudiz" is announced as "rudiz" with an empty transport.
        DongleRig rig({"usb:1-1"}, {{"KELVANA_BLE_BACKEND", " Rudiz"}});
        EXPECT_EQ(rig.rig->next("backend_info"), backend_info("rudiz", ""));
        EXPECT_FALSE(rig.dongles->user_space());
    }
}

TEST(DongleChanges, FirstDongleSwitchesTheNativeWorkerOnceAndForGood) {
    DongleRig rig({});
    ASSERT_EQ(rig.rig->next("backend_info"), backend_info("rudiz", ""));
    rig.report({}, {});  // still nothing: no switch, no message
    EXPECT_FALSE(rig.dongles->user_space());

    rig.report({"usb:1-2"}, {{"usb:1-2", "usb:10d7:b012@1:2"}});
    ASSERT_TRUE(rig.dongles->user_space());
    EXPECT_TRUE(rig.worker().user_space_backend());
    EXPECT_EQ(rig.rig->next("backend_info"), backend_info("bumble", "usb:1-2"));
    // Each topology pair is logged as spec=value. lines_at() skips what was logged during
    // start-up, so exactly these two lines must follow, in this order.
    EXPECT_EQ(rig.lines_at(LEVEL_INFO), (Specs{"dongle topology: usb:1-2=usb:10d7:b012@1:2",
                                               "Hotplug: BLE backend switched to bumble (['usb:1-2'])"}));
    // The empty report above retried nothing; the switch accounts for the single retry of each
    // kind.
    EXPECT_EQ(rig.scan_retries.load(), 1);
    EXPECT_EQ(rig.reconnect_retries.load(), 1);

    // The last dongle leaves: the worker keeps the (now empty) pool.
    rig.report({}, {});
    EXPECT_TRUE(rig.dongles->user_space());
    EXPECT_EQ(rig.rig->next("backend_info"), backend_info("bumble", ""));
    EXPECT_EQ(rig.lines_at(LEVEL_INFO).back(), "dongle topology: ");
    EXPECT_TRUE(rig.worker().spec_topology().empty());
}

TEST(DongleChanges, DepartedDongleTearsDownItsConnection) {
    DongleRig rig({"usb:1-1", "usb:1-2"});
    ASSERT_TRUE(rig.rig->next("backend_info"));
    auto owner = EventLoop::create("owner");
    auto owner_thread = start_loop_thread(owner, "owner");
    ASSERT_TRUE(owner->wait_until_running(30s));
    auto transport = std::make_shared<ScriptedTransport>(owner, ScriptedTransport::Close::quick);
    // Cached under the spec the device is about to be given, so the departure finds this transport
    // to close.
    rudiz_bumble::transports().put("usb:1-1", transport);
    // Without these loops the departure would only be reported and no reconnect scheduled, as the
    // next test shows.
    rig.worker().ensure_device_loops(kDeviceMac);
    ASSERT_EQ(rig.dongles->assign(kDeviceMac).spec, "usb:1-1");

    rig.report({"usb:1-2"});
    EXPECT_EQ(rig.lines_at(LEVEL_WARNING), Specs{"Dongle usb:1-1 unplugged, disconnecting " + kDeviceMac});
    EXPECT_EQ(rig.dongle_of(kDeviceMac), std::nullopt);
    EXPECT_EQ(rig.rig->next("error"),
              (Json{{"type", "error"}, {"device_mac", kDeviceMac}, {"message", "USB BLE dongle usb:1-1 unplugged"}}));
    EXPECT_EQ(rig.rig->next("backend_info"), backend_info("bumble", "usb:1-2"));
    ASSERT_TRUE(eventually([&] { return rig.scheduled() == Specs{kDeviceMac}; }));  // cleaned up, then reconnected
    ASSERT_TRUE(eventually([&] { return transport->closes() == 1; }));         // two discard requests, one close
    // One of two dongles was lent, so one was free before the report. Losing the lent one leaves
    // usb:1-2, still one free.
    EXPECT_EQ(rig.dongles->ble_backend()->free_count(), 1u);
    EXPECT_EQ(rig.scan_retries.load(), 1);
    EXPECT_EQ(rig.reconnect_retries.load(), 0);  // the free count did not grow
    owner->stop();
}

TEST(DongleChanges, DepartedDongleOfADeviceWithoutLoopsIsOnlyReported) {
    DongleRig rig({"usb:1-1"});
    ASSERT_EQ(rig.dongles->assign(kDeviceMac).spec, "usb:1-1");
    rig.report({});
    EXPECT_EQ(rig.dongle_of(kDeviceMac), std::nullopt);
    EXPECT_TRUE(rig.rig->next("error"));
    // Still queued because this test did not take it earlier; it has to come out before the
    // message about the emptied pool.
    EXPECT_EQ(rig.rig->next("backend_info", 3s), backend_info("bumble", "usb:1-1"));  // the start-up one
    EXPECT_EQ(rig.rig->next("backend_info"), backend_info("bumble", ""));
    EXPECT_TRUE(rig.scheduled().empty());
}

TEST(DongleChanges, IdleLeavesAndNewArrivalsAdjustThePool) {
    DongleRig rig({"usb:1-1", "usb:1-2"});
    ASSERT_TRUE(rig.rig->next("backend_info"));
    auto pool = rig.dongles->ble_backend();
    // An idle dongle pulled out: no departure, one message, no reconnect retry.
    rig.report({"usb:1-1"});
    EXPECT_EQ(rig.rig->next("backend_info"), backend_info("bumble", "usb:1-1"));
    EXPECT_TRUE(rig.lines_at(LEVEL_WARNING).empty());
    EXPECT_EQ(rig.reconnect_retries.load(), 0);
    // Every dongle lent, then one added: the parked scan and exhausted reconnects retried.
    ASSERT_TRUE(pool->allocate());
    rig.report({"usb:1-1", "usb:1-3"});
    EXPECT_EQ(rig.rig->next("backend_info"), backend_info("bumble", "usb:1-1,usb:1-3"));
    // One scan retry per report: the removal gave the first, this arrival the second.
    EXPECT_EQ(rig.scan_retries.load(), 2);
    EXPECT_EQ(rig.reconnect_retries.load(), 1);
    // A report the pool already matches: no message, the parked scan still retried.
    rig.report({"usb:1-1", "usb:1-3"});
    EXPECT_EQ(rig.scan_retries.load(), 3);
    // Absence can only be checked by waiting, so the short limit keeps the test quick.
    EXPECT_FALSE(rig.rig->next("backend_info", 200ms));
}

}  // namespace
}  // namespace sensor::testing
