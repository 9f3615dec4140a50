// Scan, then connect by the MAC a record carries, through the worker over the simulated
// radio ("mixed": a ZAQ headband, an RFSTAR headband with its MAC byte-reversed, a ZAQ
// armband).
#include <gtest/gtest.h>

#include "ble/sim/scenario.h"
#include "ble/sim/sim_radio.h"
#include "tests/worker/worker_scanning/scan_rig.h"

namespace sensor::testing {
namespace {

// Runs a worker over a simulated radio and connects devices with only what a scan reported. The
// constructor installs connection and scanning handlers that share one connection core, then
// starts the worker; the test sends JSON commands and reads the messages that come back. A connect
// is refused until a scan has found the device, so the test first checks the refusal, then scans,
// then connects one headband of each family from its own record. The clock runs in real time from
// construction until after the worker is gone.
class SimScanConnectRig {
public:
    SimScanConnectRig()
        : clock(std::make_shared<ble::sim::SimClock>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count())),
          radio(ble::sim::make_scenario("mixed", clock)),
          connections(std::make_shared<ConnectionCore>()) {
        clock->start_realtime();
        connections->prepare_client = [](RadioWorker&, vorlix::Vorlix&) {};  // no capture files
        RadioWorkerOptions options{fast_worker_timing(), {}};
        options.owns_process = false;
        install_connection_handlers(options.handlers, connections);
        install_scanning_handlers(options.handlers, std::make_shared<ScanCore>(radio, connections));
        rig = std::make_unique<WorkerRig>(std::move(options));
        rig->start();
    }
    ~SimScanConnectRig() {
        // The worker goes first, while simulated time still runs; only then does the clock stop.
        rig.reset();
        clock->stop_realtime();
    }
    std::optional<Json> next_of(const std::string& mac) {
        return rig->wait_for(
            [&](const Json& m) {
                // A message without a MAC yields a null here, which equals no string, so it is
                // passed over.
                return m.value("device_mac", Json()) == mac &&
                       (m["type"] == "state_changed" || m["type"] == "command_result");
            },
            20s);
    }

    // The clock stays declared before the radio: members are built in declaration order, and the
    // scenario is made from the clock.
    std::shared_ptr<ble::sim::SimClock> clock;
    std::shared_ptr<ble::sim::SimRadio> radio;
    std::shared_ptr<ConnectionCore> connections;
    std::unique_ptr<WorkerRig> rig;
};

TEST(ScanThenConnect, ConnectsBothFamiliesByTheMacTheirAdvertisementsCarry) {
    SimScanConnectRig s;
    // Index 1 is the RFSTAR headband, second in the scenario's list.
    const auto rfstar = s.radio->sensors()[1];

    // Before any scan the worker knows no device.
    Json early{{"type", "connect"},  {"cmd_id", "early"}, {"device_mac", rfstar->address()},
               {"device_address", rfstar->address()}, {"service_data", Json{{kRfstar, ""}}}};
    s.rig->send(early);
    auto refused = s.rig->answer("early", 20s);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["result"], "Device not found in scanned devices");

    s.rig->send(Json{{"type", "scan_once"}, {"period", 0}});
    auto found = s.rig->next("scan_once_result", 20s);
    ASSERT_TRUE(found);
    std::map<std::string, Json> by_name;
    for (const auto& record : (*found)["devices"]) by_name[record["name"].get<std::string>()] = record;
    // Records that share a name would collapse into one entry, so three entries also prove the
    // names distinct, which the lookups by name need.
    ASSERT_EQ(by_name.size(), 3u);
    for (const auto& sensor : s.radio->sensors()) {
        SCOPED_TRACE(sensor->profile().name);
        const Json& record = by_name.at(sensor->profile().name);
        EXPECT_EQ(record["mac"], sensor->address());  // the RFSTAR bytes come back in order
    }

    for (const auto& name : {std::string("Kelvana-HR1"), std::string("Kelvana-H1")}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(by_name.count(name));
        const Json& record = by_name.at(name);
        const std::string mac = record["mac"];
        Json connect{{"type", "connect"},          {"cmd_id", "c-" + name},       {"device_mac", mac},
                     {"device_address", record["address"]}, {"service_data", record["service_data"]}};
        s.rig->send(connect);
        // Three calls in a row take this device's messages in order: Connected, Ready, then the
        // command's answer. An answer sent ahead of either state would fail the checks below.
        auto connected = s.next_of(mac);
        auto ready = s.next_of(mac);
        auto answer = s.next_of(mac);
        ASSERT_TRUE(connected && ready && answer);
        EXPECT_EQ((*connected)["state"], "Connected");
        EXPECT_EQ((*ready)["state"], "Ready");
        EXPECT_EQ((*answer)["cmd_id"], "c-" + name);
        EXPECT_EQ((*answer)["success"], true);
    }
}

}  // namespace
}  // namespace sensor::testing
