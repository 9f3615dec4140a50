// Connection-parameter reports of a link reach the application as device information.
#include "tests/worker/radio_worker/log_capture.h"
#include "tests/worker/worker_connection/connection_rig.h"

namespace sensor::testing {
namespace {

std::optional<Json> next_info_update(ConnectionRig& rig) { return rig.rig->next("device_info_update", kEventLimit); }

Json info_update(const std::string& mac, Json fields) {
    return Json{{"type", "device_info_update"}, {"device_mac", mac}, {"fields", std::move(fields)}};
}

TEST(LinkParameters, EachReportIsForwardedWithTheMtuOnlyOnceItIsKnown) {
    LogCapture logs;
    ConnectionRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    // The link reports its parameters (as the dongle backend's does); one report at subscription.
    sensor->set_link_faults({.parameter_report = ble::sim::ConnectionReport{30, 0, 4000, 247}});
    rig.rig->send(ConnectionRig::connect_cmd(sensor, "c1"));
    ASSERT_EQ(rig.expect_connected(mac).value("success", false), true);
    const Json with_mtu = info_update(
        mac, Json{{"ConnectionIntervalMs", 30.0}, {"PeripheralLatency", 0}, {"SupervisionTimeoutMs", 4000}, {"MTUSize", 247}});
    const auto first = next_info_update(rig);
    ASSERT_EQ(first, with_mtu);
    EXPECT_TRUE(first->at("fields").at("ConnectionIntervalMs").is_number_float());

    // Identical reports are each forwarded; an MTU not exchanged yet leaves MTUSize out.
    sensor->report_connection_parameters({30, 0, 4000, 247});
    EXPECT_EQ(next_info_update(rig), with_mtu);
    sensor->report_connection_parameters({7.5, 2, 720, 0});
    EXPECT_EQ(next_info_update(rig),
              info_update(mac, Json{{"ConnectionIntervalMs", 7.5}, {"PeripheralLatency", 2}, {"SupervisionTimeoutMs", 720}}));
    rig.rig.reset();
    EXPECT_EQ(logs.count("[RadioWorker] connection parameters updated: interval=30.0ms, latency=0, timeout=4000ms"), 2);
    EXPECT_EQ(logs.count("[RadioWorker] connection parameters updated: interval=7.5ms, latency=2, timeout=720ms"), 1);
}

TEST(LinkParameters, ALinkWithoutReportsPublishesNothing) {
    ConnectionRig rig;
    auto sensor = rig.zaq();
    const std::string mac = sensor->address();
    rig.rig->send(ConnectionRig::connect_cmd(sensor, "c1"));
    ASSERT_EQ(rig.expect_connected(mac).value("success", false), true);
    sensor->report_connection_parameters({30, 0, 4000, 247});  // the native link does not pass it on
    rig.rig->send(Json{{"type", "stop_replay_bin"}, {"cmd_id", "sync"}, {"device_mac", "sync"}});
    ASSERT_TRUE(rig.answer("sync"));
    EXPECT_EQ(rig.rig->next("device_info_update", 0ms), std::nullopt);
}

}  // namespace
}  // namespace sensor::testing
