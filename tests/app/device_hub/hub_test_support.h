#pragma once
// A fake worker port for the hub: session commands answered by the sessions' FakeWorker,
// the hub's own calls (bind, start, stop, scans) recorded, and the bound handlers at
// hand so a test can deliver worker messages itself.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvana/device_hub.h"
#include "sensor/app/device_hub/hub_core.h"
#include "tests/app/device_session/session_test_support.h"

namespace sensor::testing {

using device_hub::HubAccess;
using device_hub::HubCore;
using device_hub::HubHandlers;
using device_hub::HubOptions;

class FakeHubPort final : public device_hub::HubWorkerPort {
public:
    void send_command(const Json& cmd) override { worker.send_command(cmd); }
    Json send_command_sync(Json& cmd, double timeout) override {
        if (fail_send) throw std::runtime_error("send failed");
        return worker.send_command_sync(cmd, timeout);
    }
    asio::awaitable<Json> send_command_async(Json& cmd, double timeout) override {
        return worker.send_command_async(cmd, timeout);
    }
    // `queue_full`: the command never reaches the worker (not recorded, empty answer).
    SyncRequestOutcome send_command_sync_checked(Json& cmd, double timeout) override {
        if (queue_full) return {Json::object(), RequestDelivery::not_sent};
        if (on_request) on_request(cmd);
        return {send_command_sync(cmd, timeout), RequestDelivery::queued};
    }
    void bind(HubHandlers h) override {
        note("bind");
        std::lock_guard lock(_mutex);
        _handlers = std::move(h);
    }
    void start() override {
        note("start");
        if (start_gate.valid()) start_gate.wait_for(kEventLimit);
        if (fail_start) throw std::runtime_error("worker cannot start");
    }
    void stop() override { note("stop"); }
    void scan_once(int period) override {
        note("scan_once " + std::to_string(period));
        if (on_scan_once) on_scan_once();
    }
    void start_scan(int period) override { note("start_scan " + std::to_string(period)); }
    void stop_scan() override { note("stop_scan"); }

    HubHandlers handlers() {
        std::lock_guard lock(_mutex);
        return _handlers;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(_mutex);
        return _calls;
    }
    int count(const std::string& call) const {
        int n = 0;
        for (const auto& c : calls()) n += c == call;
        return n;
    }
    bool wait_for_count(const std::string& call, int n) const {
        return wait_until([&] { return count(call) >= n; });
    }
    void note(std::string what) {
        std::lock_guard lock(_mutex);
        _calls.push_back(std::move(what));
    }

    FakeWorker worker;
    std::atomic<bool> fail_start{false};
    std::atomic<bool> fail_send{false};
    std::atomic<bool> queue_full{false};
    // Runs on the caller's thread before a checked request is answered (outside the fake's lock).
    std::function<void(const Json& cmd)> on_request;
    Future<void> start_gate;
    std::function<void()> on_scan_once;

private:
    mutable std::mutex _mutex;
    HubHandlers _handlers;
    std::vector<std::string> _calls;
};

inline const std::string kA = "AA:00:00:00:00:0A";
inline const std::string kB = "AA:00:00:00:00:0B";
inline const std::string kC = "AA:00:00:00:00:0C";

inline Json scanned(const std::string& mac, const std::string& name, int rssi) {
    return {{"name", name}, {"address", mac}, {"rssi", rssi}, {"mac", mac}, {"service_data", Json::object()}};
}
inline Json devices_msg(const std::string& type, Json list) { return {{"type", type}, {"devices", std::move(list)}}; }
// A braced list of entries is always an array: `Json{entry}` alone is the entry itself under
// some compilers (clang) and a one-element array under others.
inline Json devices_msg(const std::string& type, std::initializer_list<Json> entries) {
    Json list = Json::array();
    for (const auto& entry : entries) list.push_back(entry);
    return devices_msg(type, std::move(list));
}

// A hub over the fake port, with the kit-wide steps of shut-down recorded instead of run.
struct HubFixture {
    explicit HubFixture(std::function<void(HubOptions&)> adjust = nullptr) {
        HubOptions o;
        o.port = port;
        o.clock = clock;
        o.detect_dongles = [this] { return dongles; };
        o.setup_dongle = [this] { return setup_answer; };
        o.shutdown.mark_kit_terminated = [this] {
            port->note("kit terminated");
            terminated.store(true);
        };
        o.shutdown.kit_terminated = [this] { return terminated.load(); };
        o.shutdown.stop_shared_loop = [this] { port->note("stop shared loop"); };
        o.shutdown.stop_logs = [this] { port->note("stop logs"); };
        o.session_options.terminated = &terminated;
        o.session_options.clock = clock;
        if (adjust) adjust(o);
        hub = HubAccess::create(std::move(o));
    }
    HubCore& core() { return HubAccess::core(*hub); }
    void start_worker() { core()._ensure_worker_proxy(); }

    // Delivers as the proxy's result thread would.
    void scan_once_result(const Json& msg) { port->handlers().on_scan_once_result(msg); }
    void scan_result(const Json& msg) { port->handlers().on_scan_result(msg); }
    void device_message(const std::optional<std::string>& mac, const Json& msg) {
        port->handlers().on_device_message(mac, msg);
    }
    void backend_info(const Json& msg) { port->handlers().on_backend_info(msg); }

    // A registered session, Connected and Ready as the worker reports them.
    DeviceSessionPtr ready_session(const std::string& mac, bool inited = true) {
        auto s = hub->requireSensor(BLEDevice("Dev", mac, -50));
        start_worker();
        device_message(mac, {{"type", "state_changed"}, {"device_mac", mac}, {"state", "Connected"}});
        device_message(mac, {{"type", "state_changed"}, {"device_mac", mac}, {"state", "Ready"}});
        device_session::SessionAccess::core(*s)._has_inited.store(inited);
        return s;
    }

    SessionLog log;
    std::shared_ptr<FakeHubPort> port = std::make_shared<FakeHubPort>();
    std::shared_ptr<ManualTimerClock> clock = std::make_shared<ManualTimerClock>();
    std::atomic<bool> terminated{false};
    std::vector<std::string> dongles;
    std::string setup_answer = "Error: no dongle";
    std::unique_ptr<DeviceHub> hub;
};

}  // namespace sensor::testing
