#pragma once
// A worker running in-process with the dongle seam installed: the backend chosen from a
// scripted environment, no hot-plug monitor (tests report dongle changes themselves), and
// the reconnect and scan seams recorded.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ble/hci/transport/transport.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/dongle/rudiz_bumble/transport_cache.h"
#include "sensor/worker/worker_dongles/worker_dongles.h"
#include "tests/worker/radio_worker/worker_rig.h"
#include "tests/worker/worker_scanning/scan_fakes.h"

namespace sensor::testing {

using Specs = std::vector<std::string>;

// No USB binding: the factory makes no monitor.
struct NoUsbBinding : usb_radio_pool::HotplugUsb {
    bool binding_available() const override { return false; }
    void load_library() override {}
    std::unique_ptr<usb_radio_pool::HotplugContext> open_context() override { throw usb_radio_pool::UsbError("none"); }
    bool has_hotplug_capability() const override { return false; }
};

inline DongleTiming fast_dongle_timing() {
    DongleTiming t;
    t.scan_release_step = 5ms;
    return t;
}

class DongleRig {
public:
    // With `scanning`, the worker's scan commands run over the pool's dongles.
    explicit DongleRig(Specs detected, std::map<std::string, std::string> env_vars = {},
                       DongleTiming timing = fast_dongle_timing(), bool scanning = false)
        : _detected(std::move(detected)), _env_vars(std::move(env_vars)) {
        rudiz_bumble::transports().clear();
        usb_radio_pool::BackendEnvironment env;
        env.getenv = [this](const char* name) -> std::optional<std::string> {
            auto it = _env_vars.find(name);
            return it == _env_vars.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        env.stack_unavailable = [] { return std::optional<std::string>(); };
        env.detect = [this] { return _detected; };
        dongles = WorkerDongles::create(timing, env);
        connections = std::make_shared<ConnectionCore>(ConnectionTiming{}, dongles);
        connections->schedule_reconnect = [this](RadioWorker&, const std::string& mac) {
            std::lock_guard lock(_mu);
            _scheduled.push_back(mac);
        };
        connections->retry_pending_reconnects = [this](RadioWorker&) { ++reconnect_retries; };
        RadioWorkerOptions options{fast_worker_timing(), {}};
        options.owns_process = false;
        if (scanning) {
            scan = std::make_shared<ScanCore>(nullptr, connections, dongles->scan_dongles());
            install_scanning_handlers(options.handlers, scan);
            dongles->attach(connections, scan);
        } else {
            dongles->attach(connections, WorkerDongles::ScanHooks{[this] { return scan_borrowed.load(); },
                                                                  [this](RadioWorker&) { ++scan_retries; }});
        }
        usb_radio_pool::HotplugDeps deps;
        deps.usb = &_no_usb;
        install_dongle_handlers(options.handlers, dongles, {}, deps);
        rig = std::make_unique<WorkerRig>(std::move(options));
        rig->start();
        // The seam is bound as the main task starts.
        EXPECT_TRUE(eventually([this] { return dongles->bound(); }));
        settle();
        _start_lines = logs.lines().size();
    }
    ~DongleRig() {
        rig.reset();
        rudiz_bumble::transports().clear();
    }

    RadioWorker& worker() { return *rig->worker; }
    void on_main(std::function<void()> fn) { worker().main_event_loop()->submit(std::move(fn)).get(30s); }
    // Returns once everything posted to the main loop so far has run.
    void settle() { on_main([] {}); }
    // A hot-plug report as the monitor thread makes it, handled to its end on the main loop.
    void report(Specs specs, std::map<std::string, std::string> topology = {}) {
        dongles->on_dongle_specs_changed(specs, topology);
        settle();
    }
    std::optional<std::string> dongle_of(const std::string& mac) {
        auto entry = connections->devices().get(mac);
        return entry ? entry->dongle : std::nullopt;
    }
    Specs scheduled() {
        std::lock_guard lock(_mu);
        return _scheduled;
    }
    // The worker's own lines since start-up (its backend line left out), of one level or all.
    Specs lines_at(std::optional<int> level = std::nullopt) {
        Specs out;
        const auto all = logs.lines();
        for (size_t i = _start_lines; i < all.size(); ++i)
            if (all[i].logger != "kelvana_controller" && (!level || all[i].level == *level)) out.push_back(all[i].text);
        return out;
    }

    WorkerLogCapture logs;  // first: it resets the log before the worker starts
    std::shared_ptr<WorkerDongles> dongles;
    std::shared_ptr<ConnectionCore> connections;
    std::shared_ptr<ScanCore> scan;
    std::atomic<bool> scan_borrowed{false};
    std::atomic<int> scan_retries{0};
    std::atomic<int> reconnect_retries{0};
    std::unique_ptr<WorkerRig> rig;

private:
    Specs _detected;
    std::map<std::string, std::string> _env_vars;
    NoUsbBinding _no_usb;
    std::mutex _mu;
    Specs _scheduled;
    size_t _start_lines = 0;
};

// A cached transport whose close is scripted; records the thread each close ran on.
class ScriptedTransport : public ble::hci::Transport {
public:
    enum class Close { quick, hang, fail };
    ScriptedTransport(std::shared_ptr<EventLoop> loop, Close how) : Transport(std::move(loop)), _how(how) {}
    void send(const ble::hci::Packet&) override {}
    int closes() const { return _closes.load(); }
    std::string closed_on() const {
        std::lock_guard lock(_mu);
        return _closed_on;
    }
    std::thread::id closed_by() const {
        std::lock_guard lock(_mu);
        return _closed_by;
    }

protected:
    asio::awaitable<void> close_on_owner() override {
        {
            std::lock_guard lock(_mu);
            _closed_on = this_thread_name();
            _closed_by = std::this_thread::get_id();
        }
        ++_closes;
        if (_how == Close::fail) throw std::runtime_error("device gone");
        if (_how == Close::hang) {
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await forever.async_wait(asio::use_awaitable);
        }
    }

private:
    Close _how;
    std::atomic<int> _closes{0};
    mutable std::mutex _mu;
    std::string _closed_on;
    std::thread::id _closed_by;
};

}  // namespace sensor::testing
