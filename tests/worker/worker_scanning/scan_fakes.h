#pragma once
// Scripted radios, dongles and a log capture for the scanning tests.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ble/central/central.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/worker/radio_worker/radio_worker_constants.h"
#include "kelvana/trace_log.h"
#include "sensor/worker/worker_connection/dongle_seam.h"
#include "sensor/worker/worker_scanning/scan_dongles.h"

namespace sensor::testing {

using namespace std::chrono_literals;

inline const std::string kService(radio_worker::SERVICE_GUID);
inline const std::string kRfstar(radio_worker::RFSTAR_SERVICE_GUID);

// Polls `done` until it holds or a generous limit passes; true when it held.
template <typename F>
bool eventually(F done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    // The condition is tried before the limit is looked at, so one that already holds returns true
    // without sleeping.
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline ble::DiscoveredDevice advertiser(std::string address, std::optional<std::string> name,
                                        std::vector<std::string> uuids,
                                        std::vector<std::pair<std::string, std::vector<uint8_t>>> data, int rssi = -60) {
    ble::DiscoveredDevice d;
    d.device = ble::BLEDevice{std::move(address), std::move(name), nullptr};
    d.adv.service_uuids = std::move(uuids);
    d.adv.service_data = std::move(data);
    d.adv.rssi = rssi;
    return d;
}

// A release a discovery waits for; wakes the waiting coroutine by polling its own timer.
class Gate {
public:
    void open() { _open.store(true); }
    bool is_open() const { return _open.load(); }
    // The timer belongs to the waiting coroutine alone, and the opener touches only the atomic.
    // That lets a test open the gate from another thread, at the cost of up to about 2 ms before
    // the waiter notices.
    asio::awaitable<void> wait() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!_open.load()) {
            timer.expires_after(2ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

private:
    std::atomic<bool> _open{false};
};

// One discovery's behaviour: a list, a failure, a hang, or a list after a gate opens.
struct Discovery {
    std::vector<ble::DiscoveredDevice> found;
    std::optional<std::string> error;
    bool hang = false;
    std::shared_ptr<Gate> gate;

    static Discovery heard(std::vector<ble::DiscoveredDevice> found, std::shared_ptr<Gate> gate = nullptr) {
        Discovery d;
        d.found = std::move(found);
        d.gate = std::move(gate);
        return d;
    }
    static Discovery failing(std::string error) {
        Discovery d;
        d.error = std::move(error);
        return d;
    }
    static Discovery hanging() {
        Discovery d;
        d.hang = true;
        return d;
    }
};

// A central whose discoveries follow a script (an empty round once the script runs out).
class ScriptedCentral : public ble::Central, public std::enable_shared_from_this<ScriptedCentral> {
public:
    void script(Discovery d) {
        std::lock_guard lock(_mutex);
        _script.push_back(std::move(d));
    }
    void fail_next_construction() { _fail_construction.store(true); }
    int constructions() const { return _constructions.load(); }
    int discoveries() const { return _discoveries.load(); }
    std::vector<double> timeouts() const {
        std::lock_guard lock(_mutex);
        return _timeouts;
    }

    // The service filter of every scanner made, in order.
    std::vector<std::optional<std::vector<std::string>>> filters() const {
        std::lock_guard lock(_mutex);
        return _filters;
    }

    std::string backend_name() const override { return "rudiz"; }
    std::unique_ptr<ble::Scanner> make_scanner(const ble::ScannerSettings& settings = {}) override {
        // The exchange clears the flag as it reads it, so one request fails one construction. The
        // throw comes before the count and the filter list, so a failed attempt shows in neither.
        if (_fail_construction.exchange(false)) throw std::runtime_error("adapter unavailable");
        ++_constructions;
        {
            std::lock_guard lock(_mutex);
            _filters.push_back(settings.service_uuids);
        }
        // The scanner shares ownership of its central, which must therefore itself be held by a
        // shared_ptr; otherwise shared_from_this throws.
        return std::make_unique<Scanner>(shared_from_this());
    }

private:
    class Scanner : public ble::Scanner {
    public:
        explicit Scanner(std::shared_ptr<ScriptedCentral> central) : _central(std::move(central)) {}
        asio::awaitable<std::vector<ble::DiscoveredDevice>> discover(double timeout_s) override {
            // The script entry is used up and the timeout noted before the outcome is acted on, so
            // failing and hanging discoveries count too.
            Discovery d = _central->next(timeout_s);
            if (d.error) throw std::runtime_error(*d.error);
            if (d.hang) {
                // An hour outlasts any test, so in practice this wait ends by cancellation, which
                // surfaces as an exception from the await.
                asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
                co_await timer.async_wait(asio::use_awaitable);
            }
            // The result was taken from the script before this wait, so entries queued while the
            // gate is shut go to later discoveries.
            if (d.gate) co_await d.gate->wait();
            co_return d.found;
        }

    private:
        std::shared_ptr<ScriptedCentral> _central;
    };

    Discovery next(double timeout_s) {
        ++_discoveries;
        std::lock_guard lock(_mutex);
        _timeouts.push_back(timeout_s);
        // A default entry has no error, hang or gate, so the discovery returns an empty list at
        // once.
        if (_script.empty()) return {};
        Discovery d = std::move(_script.front());
        _script.pop_front();
        return d;
    }

    mutable std::mutex _mutex;
    std::deque<Discovery> _script;
    std::vector<double> _timeouts;
    std::vector<std::optional<std::vector<std::string>>> _filters;
    std::atomic<bool> _fail_construction{false};
    std::atomic<int> _constructions{0};
    std::atomic<int> _discoveries{0};
};

// Dongles of the USB backend, each lent with a central of its own and (optionally) a loop.
class FakeDongles : public ScanDongles {
public:
    struct Dongle {
        std::string spec;
        std::shared_ptr<ble::Central> central;
        std::shared_ptr<EventLoop> loop;
        bool busy = false;
    };
    explicit FakeDongles(std::vector<Dongle> dongles) : _dongles(std::move(dongles)) {}

    bool user_space() const override { return true; }
    // Lends the first free dongle in the order given to the constructor and marks it busy until it
    // is given back. With two dongles and the first one out, the second is lent; with both out,
    // the result is empty.
    std::optional<Lent> lend() override {
        std::lock_guard lock(_mutex);
        for (auto& d : _dongles)
            if (!d.busy) {
                d.busy = true;
                return Lent{d.spec, d.central};
            }
        return std::nullopt;
    }
    std::shared_ptr<EventLoop> loop_of(const std::string& spec) override {
        std::lock_guard lock(_mutex);
        for (auto& d : _dongles)
            if (d.spec == spec) return d.loop;
        return nullptr;
    }
    void give_back(const std::string& spec) override {
        std::lock_guard lock(_mutex);
        for (auto& d : _dongles)
            if (d.spec == spec) d.busy = false;
    }
    bool has_free() const override {
        std::lock_guard lock(_mutex);
        for (const auto& d : _dongles)
            if (!d.busy) return true;
        return false;
    }
    // Lets the dongles' loops go (a loop's queued rounds hold the scanning core).
    void forget_loops() {
        // Afterwards loop_of returns null for every dongle, though lending goes on as before.
        std::lock_guard lock(_mutex);
        for (auto& d : _dongles) d.loop.reset();
    }
    size_t busy_count() const {
        std::lock_guard lock(_mutex);
        size_t n = 0;
        for (const auto& d : _dongles) n += d.busy ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex _mutex;
    std::vector<Dongle> _dongles;
};

// A dongle seam that records each transport discard.
class RecordingDongleSeam : public DongleSeam {
public:
    asio::awaitable<void> discard_transport(std::string spec) override {
        // Nothing is awaited while the lock is held, so it is never carried across a suspension.
        std::lock_guard lock(_mutex);
        _discarded.push_back(std::move(spec));
        co_return;
    }
    std::vector<std::string> discarded() const {
        std::lock_guard lock(_mutex);
        return _discarded;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _discarded;
};

// The worker's own log lines ("[RadioWorker] ..."), with their logger and level.
class WorkerLogCapture {
public:
    struct Line {
        std::string logger;
        int level;
        std::string text;
    };
    WorkerLogCapture() {
        // The log is reset before the sink is set, so settings left by an earlier test don't carry
        // over.
        detail::reset_trace_log_for_tests();
        TraceLog::set_log_dir(std::nullopt, false);
        TraceLog::set_application_sink([this](const LogRecord& r) {
            static const std::string prefix = "[RadioWorker] ";
            // Matches only at position 0; a line with the prefix further in is dropped. The prefix
            // is cut off on storing, so "[RadioWorker] x" is looked up as "x".
            if (r.message.rfind(prefix, 0) != 0) return;
            std::lock_guard lock(_mutex);
            _lines.push_back({r.logger, r.level, r.message.substr(prefix.size())});
        });
    }
    ~WorkerLogCapture() {
        // The sink holds a pointer to this object, so it is taken out before the members go.
        TraceLog::set_application_sink({});
        detail::reset_trace_log_for_tests();
    }
    std::vector<Line> lines() const {
        std::lock_guard lock(_mutex);
        return _lines;
    }
    bool has_warning(const std::string& text) const {
        // The search runs on a copy, so the lock isn't held during it. The text must match in
        // full, and lines of the controller's logger don't count here.
        for (const auto& l : lines())
            if (l.logger != "kelvana_controller" && l.level == LEVEL_WARNING && l.text == text) return true;
        return false;
    }
    bool has_controller(const std::string& text) const {
        // Unlike the warning check, any level will do.
        for (const auto& l : lines())
            if (l.logger == "kelvana_controller" && l.text == text) return true;
        return false;
    }

private:
    mutable std::mutex _mutex;
    std::vector<Line> _lines;
};

}  // namespace sensor::testing
