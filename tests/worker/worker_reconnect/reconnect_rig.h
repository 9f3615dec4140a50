#pragma once
// A worker with the connection lifecycle and the automatic reconnect installed, over the
// simulated radio; the reconnect's pauses and watchdogs run on a clock the test moves.
#include "sensor/base/common_tools/one_shot_timer.h"
#include "sensor/worker/worker_reconnect/auto_reconnect.h"
#include "tests/worker/worker_connection/connection_rig.h"

namespace sensor::testing {

class ReconnectRig {
public:
    explicit ReconnectRig(std::shared_ptr<DongleSeam> dongles = nullptr)
        : sim_clock(std::make_shared<ble::sim::SimClock>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             std::chrono::system_clock::now().time_since_epoch())
                                                             .count())),
          radio(ble::sim::make_scenario("mixed", sim_clock)),
          core(std::make_shared<ConnectionCore>(quick_connection_timing(), std::move(dongles))) {
        sim_clock->start_realtime();
        core->prepare_client = [](RadioWorker&, vorlix::Vorlix&) {};  // no capture files
        RadioWorkerOptions options{fast_worker_timing(), {}};
        options.timing.device_command_limit = kEventLimit;  // a user disconnect waits for its clean-up
        options.owns_process = false;
        install_connection_handlers(options.handlers, core);
        ReconnectTiming timing;  // the system's budget, pause and watchdog, on the test's clock
        timing.clock = clock;
        reconnect = install_reconnect_handlers(options.handlers, core, timing);
        rig = std::make_unique<WorkerRig>(std::move(options));
        for (const auto& s : radio->sensors()) core->devices().record_scanned(ble::sim::SimRadio::device_for(s));
        rig->start();
    }
    ~ReconnectRig() {
        for (const auto& s : radio->sensors())
            while (s->release_held_connect()) {
            }
        rig.reset();
        sim_clock->stop_realtime();
    }

    std::shared_ptr<ble::sim::SimSensor> zaq() const { return radio->sensors()[0]; }
    RadioWorker& worker() { return *rig->worker; }

    std::optional<ReconnectRecord> record(const std::string& mac) {
        auto entry = core->devices().get(mac);
        return entry ? entry->reconnect : std::nullopt;
    }
    // Waits until attempt `n` is scheduled and its pause runs on the test's clock.
    bool attempt_scheduled(const std::string& mac, int n) {
        return eventually([&] {
            auto r = record(mac);
            return r && r->attempts == n && r->task && !r->task->done();
        });
    }
    void pass_pause() { clock->advance(reconnect->timing().delay); }

    std::optional<Json> next_event(const std::string& mac) {
        return without_stream_end(rig->wait_for(
            [&](const Json& m) {
                return m.value("device_mac", Json()) == mac &&
                       (m["type"] == "state_changed" || m["type"] == "command_result" || m["type"] == "error");
            },
            kEventLimit));
    }
    // Connects `s`, makes its connects hang and drops its link: the first reconnect attempt
    // is then under way, its connect held by the sensor.
    void hang_first_reconnect_attempt(const std::shared_ptr<ble::sim::SimSensor>& s) {
        const std::string mac = s->address();
        connect(s, "c1");
        auto faults = s->link_faults();
        faults.connect_hangs = true;
        s->set_link_faults(faults);
        s->drop_link();
        EXPECT_EQ(next_event(mac), state(mac, "Disconnected"));
        ASSERT_TRUE(attempt_scheduled(mac, 1));
        pass_pause();
        ASSERT_TRUE(eventually([&] { return s->held_connects() == 1; }));  // the attempt's connect hangs
    }
    void connect(const std::shared_ptr<ble::sim::SimSensor>& s, const std::string& cmd_id) {
        rig->send(ConnectionRig::connect_cmd(s, cmd_id));
        expect_ready(s->address(), cmd_id);
    }
    // Connected, Ready and the successful answer to `cmd_id`, in this order.
    void expect_ready(const std::string& mac, const std::string& cmd_id) {
        EXPECT_EQ(next_event(mac), state(mac, "Connected"));
        EXPECT_EQ(next_event(mac), state(mac, "Ready"));
        auto answer = next_event(mac);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["type"], "command_result");
        EXPECT_EQ((*answer)["cmd_id"], cmd_id);
        EXPECT_EQ((*answer)["success"], true);
    }
    // Every message published so far has reached the test (an inline command answers after them).
    void sync(const std::string& id) {
        rig->send(Json{{"type", "stop_replay_bin"}, {"cmd_id", id}, {"device_mac", "sync"}});
        ASSERT_TRUE(rig->answer(id, kEventLimit));
    }
    // A passed-over message of `mac` matching `type`, if one arrived.
    std::optional<Json> passed(const std::string& mac, const std::string& type) {
        return rig->wait_for([&](const Json& m) { return m["type"] == type && m.value("device_mac", Json()) == mac; },
                             0ms);
    }

    static Json state(const std::string& mac, const std::string& s) {
        return Json{{"type", "state_changed"}, {"device_mac", mac}, {"state", s}};
    }

    std::shared_ptr<ManualTimerClock> clock = std::make_shared<ManualTimerClock>();
    std::shared_ptr<ble::sim::SimClock> sim_clock;
    std::shared_ptr<ble::sim::SimRadio> radio;
    std::shared_ptr<ConnectionCore> core;
    std::shared_ptr<AutoReconnect> reconnect;
    std::unique_ptr<WorkerRig> rig;
};

}  // namespace sensor::testing
