#pragma once
// A worker with the connection lifecycle and the streaming commands installed, running
// in-process over the simulated radio ("mixed", plus an armband of the older EMG family),
// every sensor seeded into the scan table.
#include "sensor/base/common_tools/await_future.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/worker/worker_streaming/streaming_core.h"
#include "tests/worker/worker_connection/connection_rig.h"

namespace sensor::testing {

// An armband of the family without firmware filters and with EMG and gesture exclusive.
inline ble::sim::SensorProfile old_emg_armband() {
    auto p = ble::sim::SensorProfile::emg_armband(2);
    p.name = "TLX-A2";
    p.features &= ~vorlix::feature::CONCAT_BLE;
    return p;
}

class StreamingRig {
public:
    explicit StreamingRig(StreamingTiming timing = {}, ConnectionTiming connection_timing = quick_connection_timing())
        : clock(std::make_shared<ble::sim::SimClock>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count())),
          radio(ble::sim::make_scenario("mixed", clock)),
          connection(std::make_shared<ConnectionCore>(std::move(connection_timing))),
          streaming(std::make_shared<StreamingCore>(connection, std::move(timing))) {
        radio->add_sensor(old_emg_armband());
        clock->start_realtime();
        connection->schedule_reconnect = [this](RadioWorker&, const std::string& mac) {
            std::lock_guard lock(_mutex);
            _reconnect_requests.push_back(mac);
        };
        connection->prepare_client = [](RadioWorker&, vorlix::Vorlix&) {};
        WorkerTiming worker_timing = fast_worker_timing();
        worker_timing.device_command_limit = kEventLimit;  // real device round trips
        RadioWorkerOptions options{worker_timing, {}};
        options.owns_process = false;
        install_connection_handlers(options.handlers, connection);
        install_streaming_handlers(options.handlers, streaming);
        rig = std::make_unique<WorkerRig>(std::move(options));
        for (const auto& s : radio->sensors()) connection->devices().record_scanned(ble::sim::SimRadio::device_for(s));
        rig->start();
    }
    ~StreamingRig() {
        rig.reset();
        clock->stop_realtime();
    }

    std::shared_ptr<ble::sim::SimSensor> zaq() const { return radio->sensors()[0]; }
    std::shared_ptr<ble::sim::SimSensor> rfstar() const { return radio->sensors()[1]; }
    std::shared_ptr<ble::sim::SimSensor> armband() const { return radio->sensors()[2]; }
    std::shared_ptr<ble::sim::SimSensor> old_armband() const { return radio->sensors()[3]; }

    // Sends `cmd` with a fresh cmd_id and returns its answer (an empty object when none came).
    Json request(Json cmd) {
        const std::string id = "r" + std::to_string(++_next_id);
        cmd["cmd_id"] = id;
        rig->send(cmd);
        auto answer = rig->answer(id, kEventLimit);
        EXPECT_TRUE(answer) << "no answer to " << cmd.dump();
        return answer ? *answer : Json::object();
    }
    Json command(const std::string& type, const std::string& mac, Json fields = Json::object()) {
        Json cmd{{"type", type}, {"device_mac", mac}};
        for (auto& [k, v] : fields.items()) cmd[k] = v;
        return request(std::move(cmd));
    }

    // Connects `sensor` and returns its MAC; the test fails when the connect does.
    std::string connect(const std::shared_ptr<ble::sim::SimSensor>& sensor) {
        const std::string mac = sensor->address();
        Json answer = request(ConnectionRig::connect_cmd(sensor, "unused"));
        EXPECT_EQ(answer.value("success", Json()), true) << answer.dump();
        return mac;
    }
    std::string connect_and_init(const std::shared_ptr<ble::sim::SimSensor>& sensor, Json fields = Json::object()) {
        const std::string mac = connect(sensor);
        Json answer = command("init", mac, std::move(fields));
        EXPECT_EQ(answer.value("success", Json()), true) << answer.dump();
        return mac;
    }
    // The sensor ends the link; returns once the clean-up has removed the client and the
    // data context. The device keeps its loops, so its commands still reach the handlers.
    void drop_link(const std::shared_ptr<ble::sim::SimSensor>& sensor) {
        const std::string mac = sensor->address();
        sensor->drop_link();
        EXPECT_TRUE(eventually([&] {
            auto entry = connection->devices().get(mac);
            return entry && !entry->client && !entry->data_ctx;
        }));
    }

    std::shared_ptr<DeviceSessionDataCtx> ctx(const std::string& mac) {
        auto entry = connection->devices().get(mac);
        return entry ? entry->data_ctx : nullptr;
    }
    // A result-channel message of `type` for `mac` that is already there (published before
    // the answers read so far), or none.
    std::optional<Json> already_published(const std::string& type, const std::string& mac) {
        return rig->wait_for([&](const Json& m) { return m["type"] == type && m.value("device_mac", Json()) == mac; },
                             0ms);
    }
    std::optional<Json> next_of(const std::string& type, const std::string& mac) {
        return rig->wait_for([&](const Json& m) { return m["type"] == type && m.value("device_mac", Json()) == mac; },
                             kEventLimit);
    }
    std::vector<std::string> reconnect_requests() {
        std::lock_guard lock(_mutex);
        return _reconnect_requests;
    }

    std::shared_ptr<ble::sim::SimClock> clock;
    std::shared_ptr<ble::sim::SimRadio> radio;
    std::shared_ptr<ConnectionCore> connection;
    std::shared_ptr<StreamingCore> streaming;
    std::unique_ptr<WorkerRig> rig;

private:
    int _next_id = 0;
    std::mutex _mutex;
    std::vector<std::string> _reconnect_requests;
};

// Commands the device received on its command characteristic, by command code.
inline size_t commands_sent(const ble::sim::SimSensor& sensor, vorlix::Command cmd) {
    size_t n = 0;
    for (const auto& w : sensor.writes())
        if (!w.cccd && w.uuid == sensor.cmd_char() && !w.data.empty() && w.data[0] == static_cast<uint8_t>(cmd)) ++n;
    return n;
}

// The device answers the command with `code`, or only after `delay` (simulation time).
inline ble::sim::CommandFault answering(vorlix::ResponseCode code) {
    ble::sim::CommandFault fault;
    fault.code = code;
    return fault;
}
inline ble::sim::CommandFault answering_after(std::chrono::nanoseconds delay) {
    ble::sim::CommandFault fault;
    fault.delay = delay;
    return fault;
}

inline Json answer_of(const Json& id_of, const std::string& mac, Json success, Json result) {
    return Json{{"type", "command_result"}, {"cmd_id", id_of}, {"device_mac", mac}, {"success", success}, {"result", result}};
}

}  // namespace sensor::testing
