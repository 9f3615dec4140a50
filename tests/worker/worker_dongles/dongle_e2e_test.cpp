// The worker over two simulated dongles (simulated controllers behind unix sockets):
// scans lend a dongle per round, a connection holds one, and a dongle pulled out ends its
// connection and leaves the other dongle serving.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "ble/sim/scenario.h"
#include "ble/sim_controller/unix_server.h"
#include "tests/worker/worker_dongles/dongle_rig.h"

namespace sensor::testing {
namespace {

struct SimDongle {
    explicit SimDongle(std::string_view scenario)
        : path(std::filesystem::temp_directory_path() /
               ("kvd_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".sock")),
          server(path.string(), {}, ble::sim::scenario_advertisers(scenario)),
          spec("unix:" + path.string()) {}
    static inline int counter = 0;
    std::filesystem::path path;
    ble::sim::UnixControllerServer server;
    std::string spec;
};

std::set<std::string> macs_in(const Json& message) {
    std::set<std::string> macs;
    for (const auto& d : message.at("devices")) macs.insert(d.at("mac").get<std::string>());
    return macs;
}

TEST(DongleEndToEnd, ScanAndConnectionShareTwoDonglesAndSurviveAnUnplug) {
    SimDongle first("headband");
    SimDongle second("headband");
    DongleRig rig({first.spec, second.spec}, {}, fast_dongle_timing(), true);
    ASSERT_EQ(rig.rig->next("backend_info"),
              (Json{{"type", "backend_info"}, {"backend", "bumble"}, {"transport", first.spec + "," + second.spec}}));

    // A scan round borrows the first free dongle and hears the sensors through it.
    rig.rig->send(Json{{"type", "scan_once"}, {"period", 600}});
    auto found = rig.rig->next("scan_once_result", 60s);
    ASSERT_TRUE(found);
    ASSERT_FALSE(found->at("devices").empty());
    const std::string mac = *macs_in(*found).begin();
    EXPECT_EQ(first.server.connections(), 1);
    EXPECT_TRUE(rudiz_bumble::transports().get(first.spec));
    EXPECT_TRUE(eventually([&] { return rig.dongles->ble_backend()->free_count() == 2; }));  // given back after the round

    // A connection takes the first dongle; the next round then scans on the second.
    rig.worker().ensure_device_loops(mac);
    ASSERT_EQ(rig.dongles->assign(mac).spec, first.spec);
    rig.rig->send(Json{{"type", "scan_once"}, {"period", 600}});
    found = rig.rig->next("scan_once_result", 60s);
    ASSERT_TRUE(found);
    EXPECT_TRUE(macs_in(*found).contains(mac));
    EXPECT_EQ(second.server.connections(), 1);

    // The connection's dongle is pulled out: the device hears of it, its connection is
    // cleaned up and a reconnect asked for, the dongle's transport closed on its own loop.
    auto first_transport = rudiz_bumble::transports().get(first.spec);
    ASSERT_TRUE(first_transport);
    rig.report({second.spec});
    EXPECT_EQ(rig.rig->next("error"),
              (Json{{"type", "error"}, {"device_mac", mac}, {"message", "USB BLE dongle " + first.spec + " unplugged"}}));
    EXPECT_EQ(rig.rig->next("backend_info"),
              (Json{{"type", "backend_info"}, {"backend", "bumble"}, {"transport", second.spec}}));
    ASSERT_TRUE(eventually([&] { return rig.scheduled() == Specs{mac}; }));
    ASSERT_TRUE(eventually([&] { return first_transport->closed(); }));
    EXPECT_EQ(rudiz_bumble::transports().get(first.spec), nullptr);

    // The reconnect gets the remaining dongle once the second round has given it back; scans
    // wait their turn.
    ASSERT_TRUE(eventually([&] { return rig.dongles->ble_backend()->free_count() == 1; }));
    EXPECT_EQ(rig.dongles->assign(mac).spec, second.spec);
    rig.rig->send(Json{{"type", "scan_once"}, {"period", 300}});
    EXPECT_TRUE(eventually([&] { return rig.logs.has_warning("Scan ignored: no free dongle (all in use)"); }));
    rig.on_main([&] { rig.dongles->release(mac); });
    rig.rig->send(Json{{"type", "scan_once"}, {"period", 600}});
    found = rig.rig->next("scan_once_result", 60s);
    ASSERT_TRUE(found);
    EXPECT_TRUE(macs_in(*found).contains(mac));
}

}  // namespace
}  // namespace sensor::testing
