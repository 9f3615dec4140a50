#pragma once
// A worker with the connection lifecycle installed, running in-process over a simulated
// radio paced in real time ("mixed": a ZAQ headband, an RFSTAR headband, a ZAQ armband),
// every sensor seeded into the scan table.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "ble/sim/scenario.h"
#include "ble/sim/sim_radio.h"
#include "sensor/worker/radio_worker/radio_worker_constants.h"
#include "sensor/worker/worker_connection/connection_core.h"
#include "tests/worker/radio_worker/worker_rig.h"

namespace sensor::testing {

inline constexpr auto kEventLimit = std::chrono::seconds(20);  // generous: only a failing test waits it out

inline ConnectionTiming quick_connection_timing() {
    ConnectionTiming t;
    t.reconnect_settle = 50ms;
    t.abandoned_client_close = 2s;
    t.stop_stream = 2s;
    t.client_disconnect = 2s;
    t.transport_discard = 0ms;
    t.cleanup_poll = 5ms;
    t.data_loop_restart_pause = 20ms;
    t.data_ctx_clock.limits.init_retry_delay = 0.01;
    return t;
}

// Polls `done` until it holds or the event limit passes; true when it held.
template <typename F>
bool eventually(F done) {
    const auto give_up = std::chrono::steady_clock::now() + kEventLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class ConnectionRig {
public:
    // `also_install` adds another subsystem's handlers over the same core.
    using Install = std::function<void(WorkerHandlers&, std::shared_ptr<ConnectionCore>)>;
    explicit ConnectionRig(ConnectionTiming timing = quick_connection_timing(),
                           std::shared_ptr<DongleSeam> dongles = nullptr, Install also_install = {})
        : clock(std::make_shared<ble::sim::SimClock>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count())),
          radio(ble::sim::make_scenario("mixed", clock)),
          core(std::make_shared<ConnectionCore>(std::move(timing), std::move(dongles))) {
        clock->start_realtime();
        core->schedule_reconnect = [this](RadioWorker&, const std::string& mac) {
            std::lock_guard lock(_mutex);
            _reconnect_requests.push_back(mac);
        };
        core->prepare_client = [](RadioWorker&, vorlix::Vorlix&) {};  // no capture files
        RadioWorkerOptions options{fast_worker_timing(), {}};
        options.owns_process = false;  // logging belongs to the test
        install_connection_handlers(options.handlers, core);
        if (also_install) also_install(options.handlers, core);
        rig = std::make_unique<WorkerRig>(std::move(options));
        for (const auto& s : radio->sensors()) core->devices().record_scanned(ble::sim::SimRadio::device_for(s));
        rig->start();
    }
    ~ConnectionRig() {
        rig.reset();
        clock->stop_realtime();
    }

    std::shared_ptr<ble::sim::SimSensor> zaq() const { return radio->sensors()[0]; }
    std::shared_ptr<ble::sim::SimSensor> rfstar() const { return radio->sensors()[1]; }
    std::shared_ptr<ble::sim::SimSensor> armband() const { return radio->sensors()[2]; }
    RadioWorker& worker() { return *rig->worker; }

    static Json service_data_of(const std::shared_ptr<ble::sim::SimSensor>& s) {
        Json data = Json::object();
        for (const auto& [uuid, bytes] : s->advertisement().service_data) data[uuid] = "";
        return data;
    }
    static Json connect_cmd(const std::shared_ptr<ble::sim::SimSensor>& s, const std::string& cmd_id) {
        return Json{{"type", "connect"},         {"cmd_id", cmd_id},
                    {"device_mac", s->address()}, {"device_address", s->address()},
                    {"service_data", service_data_of(s)}};
    }

    // The next "state_changed" or "command_result" of `mac`, in publishing order.
    std::optional<Json> next_event(const std::string& mac) {
        return without_stream_end(rig->wait_for(
            [&](const Json& m) {
                return m.value("device_mac", Json()) == mac &&
                       (m["type"] == "state_changed" || m["type"] == "command_result");
            },
            kEventLimit));
    }
    // Asserts the Connected, Ready, answer sequence of a successful connect; returns the answer.
    Json expect_connected(const std::string& mac) {
        auto connected = next_event(mac);
        auto ready = next_event(mac);
        auto answer = next_event(mac);
        EXPECT_TRUE(connected && ready && answer);
        if (!connected || !ready || !answer) return Json::object();
        EXPECT_EQ(*connected, (Json{{"type", "state_changed"}, {"device_mac", mac}, {"state", "Connected"}}));
        EXPECT_EQ(*ready, (Json{{"type", "state_changed"}, {"device_mac", mac}, {"state", "Ready"}}));
        return *answer;
    }
    std::optional<Json> answer(const std::string& cmd_id) { return rig->answer(cmd_id, kEventLimit); }

    std::vector<std::string> reconnect_requests() {
        std::lock_guard lock(_mutex);
        return _reconnect_requests;
    }

    std::shared_ptr<ble::sim::SimClock> clock;
    std::shared_ptr<ble::sim::SimRadio> radio;
    std::shared_ptr<ConnectionCore> core;
    std::unique_ptr<WorkerRig> rig;

private:
    std::mutex _mutex;
    std::vector<std::string> _reconnect_requests;
};

}  // namespace sensor::testing
