/*
 * Runs two simulated dongles, with one sensor and one connected client each, against a shared gate
 * that holds matching writes until the expected number has arrived or its time runs out. The rig
 * connects the clients from a separate caller loop; the tests then arm the gate and issue writes.
 * The sensors' recorded writes, the gate's count and the captured log show how the gate opened.
 */
#include <gtest/gtest.h>

#include "sensor/dongle/bumble_client/rudiz_client_bumble.h"
#include "tests/dongle/bumble_client/client_rig.h"

using namespace bctest;
using sensor::rudiz_bumble::RudizClientBumble;
namespace rb = sensor::rudiz_bumble;

namespace {

// One sensor on each of two dongles, each dongle on its own loop, and a connected client
// of each; the writes are issued from a third loop, as the device client's command loop does.
struct TwoDongles {
    TwoDongles() {
        for (int i = 0; i < 2; ++i) {
            sensors[i] = dongles[i].add_sensor(sim::SensorProfile::eeg_headband(sim::Family::RFSTAR, uint8_t(i + 1)));
            auto options = dongles[i].options();
            options.discovery_pause = 0ms;
            clients[i] = std::make_unique<RudizClientBumble>(address_of(*sensors[i]), caller.loop->context(), options);
            caller.run(clients[i]->connect());
        }
    }
    // Clients are disconnected and destroyed on the caller's loop while that loop, the sensors and
    // the dongles still exist.
    ~TwoDongles() {
        for (auto& c : clients)
            if (c && c->is_connected()) caller.run(c->disconnect());
        caller.on_loop([&] {
            for (auto& c : clients) c.reset();
        });
    }
    size_t switch_writes(int i) {
        size_t n = 0;
        // The empty check comes before data[0] is read. A start of {0x10, 0x01, ...} counts; a
        // query of {0x07} or a CCCD write does not.
        for (auto& w : sensors[i]->writes())
            if (!w.cccd && !w.data.empty() && w.data[0] == 0x10) ++n;
        return n;
    }

    LogLines log;
    Dongle dongles[2] = {Dongle("usb:1-1"), Dongle("usb:1-2")};
    LoopThread caller{"command loop"};
    std::shared_ptr<sim::SimSensor> sensors[2];
    std::unique_ptr<RudizClientBumble> clients[2];
};

}  // namespace

TEST(GatedWrites, TheStreamSwitchWritesOfTwoDonglesLeaveOnlyOnceBothArrivedEachStampedOnItsDongle) {
    TwoDongles rig;
    auto gate = sensor::SyncWriteGate::create(2, 60s);
    const sensor::GateExpectation expect{sensor::GatedWriteKind::Write, 0x10};
    for (auto& c : rig.clients) c->arm_sync_write_gate(gate, expect);
    const std::vector<uint8_t> start{0x10, 0x01, 0x00, 0x00, 0x00};
    const std::string cmd = rig.sensors[0]->cmd_char();

    auto first = rig.caller.loop->spawn(rig.clients[0]->write_gatt_char(cmd, start, true));
    // The first write must be at the gate before the checks below, otherwise its being unfinished
    // would prove nothing.
    ASSERT_TRUE(eventually([&] { return gate->ready() == 1; }));
    // Waiting at the gate holds neither the caller's loop nor the write's own dongle loop.
    rig.caller.on_loop([] {});
    rig.dongles[0].host.on_loop([] {});
    EXPECT_FALSE(first.done());
    EXPECT_EQ(rig.switch_writes(0), 0u);
    // A query on the same client passes the armed gate at once.
    rig.caller.run(rig.clients[1]->write_gatt_char(cmd, {0x07}, true));

    // Taken before the second write is issued, so a stamp made when the first write merely reached
    // the gate would be smaller and fail.
    const int64_t before_release = std::chrono::steady_clock::now().time_since_epoch().count();
    rig.caller.run(rig.clients[1]->write_gatt_char(cmd, start, true));
    first.get(EVENT_LIMIT);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(rig.switch_writes(i), 1u) << i;
        EXPECT_GE(*rig.clients[i]->last_write_perf_ns(), before_release) << "stamped after the release";
    }
    EXPECT_TRUE(gate->released());
    // A timeout release is logged, as the next test shows, so an empty result means the second
    // arrival opened the gate.
    EXPECT_TRUE(rig.log.with("SyncWriteGate").empty());
}

TEST(GatedWrites, ANotificationSwitchGateTimesOutAloneWhenTheOtherDeviceNeverArrives) {
    TwoDongles rig;
    auto gate = sensor::SyncWriteGate::create(2, 200ms);
    // Only one client is armed for a gate of two, so the count stays at 1 and the switch goes out
    // after 200 ms.
    rig.clients[0]->arm_sync_write_gate(gate, sensor::GateExpectation{sensor::GatedWriteKind::StartNotify});
    rig.caller.run(rig.clients[0]->start_notify(rig.sensors[0]->data_char(), {}));
    EXPECT_EQ(gate->ready(), 1);
    EXPECT_TRUE(rig.sensors[0]->writes().back().cccd);
    EXPECT_EQ(rig.log.with("SyncWriteGate: released on timeout (1/2 arrived)").size(), 1u);
}
