// The worker process's subsystems over two simulated USB dongles (simulated controllers
// with the sensors' GATT servers, reached through the USB opener): scan, connect two
// sensors, stream, then one dongle is pulled out and its sensor comes back on the other.
#include <gtest/gtest.h>

#include <csignal>

#include "ble/hci/transport/h4_transport.h"
#include "ble/sim/scenario.h"
#include "ble/sim/sim_radio.h"
#include "ble/sim_controller/controller_link.h"
#include "ble/sim_controller/sim_advertiser.h"
#include "ble/sim_controller/sim_gatt_server.h"
#include "sensor/worker/worker_reconnect/auto_reconnect.h"
#include "sensor/worker/worker_streaming/streaming_core.h"
#include "tests/worker/worker_dongles/dongle_rig.h"

namespace sensor::testing {
namespace {

constexpr auto kLimit = 20s;

// One USB dongle: a simulated controller whose links reach the sensors' GATT servers.
struct SimUsbDongle {
    SimUsbDongle(std::string spec_, const std::vector<std::shared_ptr<ble::sim::SimSensor>>& sensors) : spec(std::move(spec_)) {
        auto [link_, fd] = ble::sim::controller_on_socketpair();
        link = std::move(link_);
        host_fd = fd;
        server = std::make_unique<ble::sim::SimGattServer>(link->controller());
        for (const auto& s : sensors) {
            link->controller().add_advertiser(ble::sim::advertiser_for(s->profile()));
            server->add_sensor(s);
        }
    }
    ~SimUsbDongle() {
        server.reset();
        link.reset();
    }
    std::string spec;
    std::unique_ptr<ble::sim::ControllerLink> link;
    int host_fd = -1;  // taken by the one transport the host opens
    std::unique_ptr<ble::sim::SimGattServer> server;
};

class WorkerOverDongles {
public:
    WorkerOverDongles()
        : clock(std::make_shared<ble::sim::SimClock>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count())),
          radio(ble::sim::make_scenario("mixed", clock)) {
        // A pulled dongle's controller closes its end while the host may still write to it.
        std::signal(SIGPIPE, SIG_IGN);
        clock->start_realtime();
        sensors = {radio->sensors()[0], radio->sensors()[1]};
        dongles.push_back(std::make_unique<SimUsbDongle>("usb:1-1", sensors));
        dongles.push_back(std::make_unique<SimUsbDongle>("usb:1-2", sensors));
        rudiz_bumble::transports().clear();
        rudiz_bumble::set_usb_opener([this](const std::string& rest) -> std::shared_ptr<ble::hci::Transport> {
            for (auto& d : dongles)
                if (d->spec == "usb:" + rest && d->host_fd >= 0)
                    return ble::hci::H4Transport::adopt(EventLoop::current(), std::exchange(d->host_fd, -1));
            throw std::runtime_error("LIBUSB_ERROR_NO_DEVICE");
        });

        usb_radio_pool::BackendEnvironment env;
        env.getenv = [](const char*) { return std::optional<std::string>(); };
        env.stack_unavailable = [] { return std::optional<std::string>(); };
        env.detect = [] { return Specs{"usb:1-1", "usb:1-2"}; };
        seam = WorkerDongles::create(DongleTiming{}, env);
        ConnectionTiming timing;
        connections = std::make_shared<ConnectionCore>(timing, seam);
        connections->prepare_client = [](RadioWorker&, vorlix::Vorlix&) {};  // no capture files
        WorkerTiming worker_timing = fast_worker_timing();
        worker_timing.device_command_limit = kLimit;
        RadioWorkerOptions options{worker_timing, {}};
        options.owns_process = false;
        install_connection_handlers(options.handlers, connections);
        ReconnectTiming reconnect;
        reconnect.delay = 100ms;
        install_reconnect_handlers(options.handlers, connections, reconnect);
        scan = std::make_shared<ScanCore>(nullptr, connections, seam->scan_dongles());
        install_scanning_handlers(options.handlers, scan);
        install_streaming_handlers(options.handlers, std::make_shared<StreamingCore>(connections));
        seam->attach(connections, scan);
        usb_radio_pool::HotplugDeps deps;
        deps.usb = &no_usb;
        install_dongle_handlers(options.handlers, seam, {}, deps);
        rig = std::make_unique<WorkerRig>(std::move(options));
        rig->start();
        EXPECT_TRUE(eventually([this] { return seam->bound(); }));
    }
    ~WorkerOverDongles() {
        rig.reset();
        rudiz_bumble::set_usb_opener(nullptr);
        rudiz_bumble::transports().clear();
        clock->stop_realtime();
    }

    Json request(Json cmd) {
        const std::string id = "r" + std::to_string(++next_id);
        cmd["cmd_id"] = id;
        rig->send(cmd);
        auto answer = rig->answer(id, kLimit);
        EXPECT_TRUE(answer) << "no answer to " << cmd.dump();
        return answer ? *answer : Json::object();
    }
    std::optional<Json> next_of(const std::string& type, const std::string& mac, const std::string& state = {}) {
        return rig->wait_for(
            [&](const Json& m) {
                return m["type"] == type && m.value("device_mac", Json()) == mac &&
                       (state.empty() || m.value("state", Json()) == state);
            },
            kLimit);
    }
    // The next batches of `mac` on the data channel.
    bool data_arrives(const std::string& mac) {
        const auto give_up = std::chrono::steady_clock::now() + kLimit;
        while (std::chrono::steady_clock::now() < give_up) {
            auto msg = rig->data->get(10ms);
            if (msg && (*msg)["type"] == "signal_batch" && msg->value("device_mac", Json()) == mac) return true;
        }
        return false;
    }
    std::optional<std::string> dongle_of(const std::string& mac) {
        auto entry = connections->devices().get(mac);
        return entry ? entry->dongle : std::nullopt;
    }

    WorkerLogCapture logs;
    std::shared_ptr<ble::sim::SimClock> clock;
    std::shared_ptr<ble::sim::SimRadio> radio;
    std::vector<std::shared_ptr<ble::sim::SimSensor>> sensors;
    std::vector<std::unique_ptr<SimUsbDongle>> dongles;
    NoUsbBinding no_usb;
    std::shared_ptr<WorkerDongles> seam;
    std::shared_ptr<ConnectionCore> connections;
    std::shared_ptr<ScanCore> scan;
    std::unique_ptr<WorkerRig> rig;
    int next_id = 0;
};

TEST(WorkerOverDongles, UnpluggedDongleSensorReconnectsOnTheOtherWithItsStream) {
    WorkerOverDongles w;
    ASSERT_EQ(w.rig->next("backend_info"), (Json{{"type", "backend_info"}, {"backend", "bumble"}, {"transport", "usb:1-1,usb:1-2"}}));

    w.rig->send(Json{{"type", "scan_once"}, {"period", 800}});
    auto found = w.rig->next("scan_once_result", kLimit);
    ASSERT_TRUE(found);
    std::map<std::string, Json> by_mac;
    for (const auto& record : (*found)["devices"]) by_mac[record["mac"].get<std::string>()] = record;
    const std::string first = w.sensors[0]->address();
    const std::string second = w.sensors[1]->address();
    ASSERT_TRUE(by_mac.contains(first) && by_mac.contains(second)) << found->dump();
    // The scan round gives its dongle back just after its result went out.
    ASSERT_TRUE(eventually([&] { return w.seam->ble_backend()->free_count() == 2; }));

    // Each connection holds a dongle of its own, in pool order.
    for (const auto& mac : {first, second}) {
        const Json& r = by_mac.at(mac);
        Json answer = w.request(Json{{"type", "connect"}, {"device_mac", mac}, {"device_address", r["address"]},
                                     {"service_data", r["service_data"]}});
        ASSERT_EQ(answer.value("success", Json()), true) << answer.dump();
        ASSERT_TRUE(w.next_of("state_changed", mac, "Ready"));  // taken now, so a later Ready is a new one
        ASSERT_EQ(w.request(Json{{"type", "init"}, {"device_mac", mac}}).value("success", Json()), true);
    }
    EXPECT_EQ(w.dongle_of(first), "usb:1-1");
    EXPECT_EQ(w.dongle_of(second), "usb:1-2");
    ASSERT_EQ(w.request(Json{{"type", "start_notification"}, {"device_mac", first}}).value("success", Json()), true);
    ASSERT_TRUE(w.data_arrives(first));

    // The second sensor is put away; its dongle is free again.
    ASSERT_EQ(w.request(Json{{"type", "disconnect"}, {"device_mac", second}}).value("success", Json()), true);
    ASSERT_TRUE(eventually([&] { return !w.dongle_of(second); }));

    // The first sensor's dongle is pulled out: the controller goes, and the monitor reports it.
    w.dongles[0]->link->disconnect();
    w.sensors[0]->drop_link();  // the sensor's own supervision time-out: it advertises again
    w.seam->on_dongle_specs_changed({"usb:1-2"}, std::map<std::string, std::string>{});
    auto error = w.next_of("error", first);
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["message"], "USB BLE dongle usb:1-1 unplugged");
    ASSERT_TRUE(w.next_of("state_changed", first, "Disconnected"));
    // The automatic reconnect finds the remaining dongle and the device is Ready on it.
    const bool ready = w.next_of("state_changed", first, "Ready").has_value();
    ASSERT_TRUE(ready);
    EXPECT_EQ(w.dongle_of(first), "usb:1-2");
    EXPECT_EQ(w.seam->ble_backend()->transport_specs(), Specs{"usb:1-2"});
    // The session is set up again as the application's session does after a reconnect.
    ASSERT_EQ(w.request(Json{{"type", "init"}, {"device_mac", first}}).value("success", Json()), true);
    ASSERT_EQ(w.request(Json{{"type", "start_notification"}, {"device_mac", first}}).value("success", Json()), true);
    EXPECT_TRUE(w.data_arrives(first));
    ASSERT_EQ(w.request(Json{{"type", "disconnect"}, {"device_mac", first}}).value("success", Json()), true);
}

TEST(WorkerOverDongles, AWorkerThatExitsDuringAScanRoundLeavesNoControllerScanning) {
    for (const bool stop_scan_first : {false, true}) {
        WorkerOverDongles w;
        ASSERT_TRUE(w.rig->next("backend_info"));
        w.rig->send(Json{{"type", "start_scan"}, {"period", 600000}});
        ASSERT_TRUE(eventually([&] { return w.dongles[0]->link->controller().scanning(); }));
        if (stop_scan_first) w.rig->send(Json{{"type", "stop_scan"}});  // leaves the round running
        EXPECT_EQ(w.rig->terminate().status, 0);
        for (const auto& d : w.dongles)
            EXPECT_FALSE(d->link->controller().scanning()) << d->spec << (stop_scan_first ? " after stop_scan" : "");
    }
}

// The aligned start over two dongles: each device's start write waits at the round's gate on
// its own dongle's loop and leaves from there; both sensors stream.
TEST(WorkerOverDongles, AnAlignedStartOfTwoSensorsOnTwoDonglesStreamsBoth) {
    WorkerOverDongles w;
    ASSERT_TRUE(w.rig->next("backend_info"));
    w.rig->send(Json{{"type", "scan_once"}, {"period", 800}});
    auto found = w.rig->next("scan_once_result", kLimit);
    ASSERT_TRUE(found);
    ASSERT_TRUE(eventually([&] { return w.seam->ble_backend()->free_count() == 2; }));
    std::vector<std::string> macs;
    for (const auto& record : (*found)["devices"]) {
        const std::string mac = record["mac"];
        if (mac != w.sensors[0]->address() && mac != w.sensors[1]->address()) continue;
        Json answer = w.request(Json{{"type", "connect"}, {"device_mac", mac}, {"device_address", record["address"]},
                                     {"service_data", record["service_data"]}});
        ASSERT_EQ(answer.value("success", Json()), true) << answer.dump();
        ASSERT_EQ(w.request(Json{{"type", "init"}, {"device_mac", mac}}).value("success", Json()), true);
        macs.push_back(mac);
    }
    ASSERT_EQ(macs.size(), 2u);
    ASSERT_NE(w.dongle_of(macs[0]), w.dongle_of(macs[1]));
    // No limit on the spread: this checks the way of the writes, not a loaded machine's timing.
    Json answer = w.request(Json{{"type", "multi_start_notification"}, {"device_macs", macs}, {"max_delay_dispersion_ms", -1}});
    ASSERT_EQ(answer.value("success", Json()), true) << answer.dump();
    for (const auto& mac : macs) EXPECT_TRUE(w.data_arrives(mac)) << mac;
    EXPECT_EQ(w.request(Json{{"type", "multi_stop_notification"}, {"device_macs", macs}}).value("success", Json()), true);
}

}  // namespace
}  // namespace sensor::testing
