/*
 * Keeps the registry of sessions, starts the worker on first need and routes the worker's messages
 * to the session of their MAC. The registry is a snapshot that is never changed once stored: a
 * writer copies it under _profiles_lock, adds to the copy and stores that, while readers load the
 * current one without that lock. Device messages are routed singly; data messages come in runs,
 * which are split by session and submitted once per session. The handlers hold the core weakly, so
 * the worker does not keep it alive.
 */
#include "sensor/app/device_hub/hub_core.h"

#include <algorithm>
#include <span>
#include <stdexcept>

#include "kelvana/trace_log.h"
#include "sensor/base/common_tools/call_bridge.h"
#include "sensor/base/common_tools/shared_flags.h"
#include "sensor/app/device_session/session_factory.h"
#include "sensor/dongle/usb_radio_pool/dongle_discovery.h"
#include "sensor/app/worker_proxy/worker_proxy.h"

namespace sensor::device_hub {

// Positional, in the field order of ShutdownSteps. Several steps share one signature, so
// reordering the fields without these lines would still compile and run the wrong step.
ShutdownSteps ShutdownSteps::kit() {
    return {
        [] { common_tools::_terminated.store(true); },
        [] { return common_tools::_terminated.load(); },
        [] { common_tools::Terminate(); },
        [] { TraceLog::stop(); },
    };
}

namespace {

// Fills only what the caller left unset, each shut-down step by itself: a test that replaces just
// stop_logs keeps the kit's other three. The constructor relies on port and clock being set
// afterwards.
HubOptions complete(HubOptions o) {
    if (!o.port) o.port = make_proxy_port(std::make_shared<WorkerProxy>());
    if (!o.clock) o.clock = SteadyTimerClock::instance();
    if (!o.detect_dongles) o.detect_dongles = [] { return usb_radio_pool::detect_usb_dongle_specs(); };
    if (!o.setup_dongle) o.setup_dongle = [] { return common_tools::checkSetupDongle(); };
    const auto kit = ShutdownSteps::kit();
    if (!o.shutdown.mark_kit_terminated) o.shutdown.mark_kit_terminated = kit.mark_kit_terminated;
    if (!o.shutdown.kit_terminated) o.shutdown.kit_terminated = kit.kit_terminated;
    if (!o.shutdown.stop_shared_loop) o.shutdown.stop_shared_loop = kit.stop_shared_loop;
    if (!o.shutdown.stop_logs) o.shutdown.stop_logs = kit.stop_logs;
    return o;
}

}  // namespace

// _options is declared before the members initialised from it, and must stay so: they read the
// completed port and clock, not the caller's possibly null ones.
HubCore::HubCore(HubOptions options)
    : _options(complete(std::move(options))),
      _worker_proxy(_options.port),
      _clock(_options.clock),
      _round_watchdog(OneShotTimer::Options{"DeviceHub scan watchdog", _options.clock, nullptr}) {
    // Both pointers are set before anyone can use the core, so readers dereference them without a
    // null check.
    _device_sessions.store(std::make_shared<const Registry>());
    _ble_backend_name.store(std::make_shared<const std::string>(DEFAULT_BACKEND));
}

HubCore::~HubCore() { _round_watchdog.disarm(); }

// The first check spares later calls the mutex; the second catches a start that ended while this
// call waited for it. If bind or start throws, the flag stays false and the next call tries again.
void HubCore::_ensure_worker_proxy() {
    if (_worker_proxy_started.load()) return;
    std::lock_guard lock(_start_mutex);
    if (_worker_proxy_started.load()) return;
    // A worker started after the shut-down would run on with nobody to stop it, its
    // sessions' threads and logs already gone: the call is refused instead.
    if (_terminated.load()) throw std::logic_error(kTerminatedText);
    // Bound before the start, so the worker's first messages (its backend_info) find them.
    std::weak_ptr<HubCore> weak = weak_from_this();
    // Turns a member function into a handler that drops its message once the core is gone and
    // otherwise holds the core for the length of the call. weak_from_this() needs a core owned by
    // a shared_ptr, as HubAccess::create makes it.
    auto with = [weak](auto fn) {
        return [weak, fn](auto&&... args) {
            if (auto self = weak.lock()) (self.get()->*fn)(args...);
        };
    };
    _worker_proxy->bind({
        with(&HubCore::_on_scan_once_result),
        with(&HubCore::_on_scan_result),
        with(&HubCore::_on_device_message),
        with(&HubCore::_on_backend_info),
        with(&HubCore::_on_device_data),
        with(&HubCore::_on_worker_lost),
    });
    _worker_proxy->start();
    // Set last, so a thread that passes the unlocked check finds a worker whose start() has
    // returned.
    _worker_proxy_started.store(true);
}

void HubCore::_on_device_message(const std::optional<std::string>& device_mac, const QueueMessage& msg) {
    if (!device_mac) return;
    auto session = lookup(*device_mac);
    if (!session) return;
    try {
        device_session::route_worker_message(*session, msg);
    } catch (...) {
        TraceLog::exception(TAG, "Error handling device message for " + *device_mac);
    }
}

// Works in two passes: each message is routed into its session's held run, then each run is
// submitted. For messages of A, B, A the first pass fills two slots, A's with two messages in
// their order, and the second submits twice, not three times.
void HubCore::_on_device_data(std::span<DeviceMessage> run) {
    // One data run per session, so each session's data thread is woken once for all of its
    // messages here. Few sessions take part in a run: a list is enough. A second caller at
    // the same time (there is none on the kit's own path) gets lists of its own.
    std::unique_lock lock(_data_run_mutex, std::try_to_lock);
    std::vector<HeldRun> own;
    std::vector<HeldRun>& held = lock.owns_lock() ? _held_runs : own;
    size_t used = 0;
    // One snapshot serves the whole run; a session registered meanwhile gets its messages from the
    // next run on.
    const auto reg = registry();
    for (auto& item : run) {
        if (!item.device_mac) continue;
        const auto found = reg->by_mac.find(*item.device_mac);
        if (found == reg->by_mac.end()) continue;
        // Only the first `used` slots belong to this run; those behind them are spares with a null
        // session.
        const auto end = held.begin() + static_cast<std::ptrdiff_t>(used);
        auto it = std::find_if(held.begin(), end, [&](const HeldRun& h) { return h.session == found->second; });
        if (it == end) {
            if (used == held.size()) held.emplace_back();
            // Computed afresh from begin(), since emplace_back may have moved the list and made
            // the earlier iterators invalid.
            it = held.begin() + static_cast<std::ptrdiff_t>(used++);
            it->session = found->second;
        }
        // Caught per message, so one that fails does not take the rest of the run with it.
        try {
            device_session::route_worker_message(*it->session, std::move(item.msg), it->data);
        } catch (...) {
            TraceLog::exception(TAG, "Error handling device message for " + *item.device_mac);
        }
    }
    for (size_t i = 0; i < used; ++i) {
        auto& h = held[i];
        try {
            device_session::submit_data_run(*h.session, h.data);
        } catch (...) {
            TraceLog::exception(TAG, "Error handling device message for " +
                                         device_session::SessionAccess::core(*h.session).mac());
        }
        // Done after a failed submit too, so leftover entries cannot reach whichever session uses
        // this slot next.
        h.data.entries.clear();
        h.session.reset();  // the spares keep no session alive
    }
}

// A field that is missing or not a string falls back: the backend to DEFAULT_BACKEND, the
// transport to an empty text in the log line.
void HubCore::_on_backend_info(const QueueMessage& msg) {
    std::string backend{DEFAULT_BACKEND};
    if (auto it = msg.find("backend"); it != msg.end() && it->is_string()) backend = it->get<std::string>();
    std::string transport;
    if (auto it = msg.find("transport"); it != msg.end() && it->is_string()) transport = it->get<std::string>();
    _ble_backend_name.store(std::make_shared<const std::string>(backend));
    common_tools::set_ble_backend_name(backend);
    TraceLog::controller(TAG, "BLE backend: " + backend + " " + transport);
}

// The local `reg` keeps the snapshot alive, so the iterator stays valid even when another thread
// stores a new registry meanwhile.
DeviceSessionPtr HubCore::lookup(const std::string& mac) const {
    const auto reg = registry();
    auto it = reg->by_mac.find(mac);
    return it == reg->by_mac.end() ? nullptr : it->second;
}

DeviceSessionPtr HubCore::requireSensor(const BLEDevice& device) {
    TraceLog::controller(TAG, "requireSensor called: " + device.Address);
    return register_session(device);
}

void HubCore::adopt_session(const DeviceSessionPtr& session, std::string_view op) {
    const std::string& mac = device_session::SessionAccess::core(*session).mac();
    {
        std::lock_guard lock(_profiles_lock);
        const auto held = lookup(mac);
        if (held == session) return;
        if (!held) {
            // Copies the list and the map, not the sessions: both snapshots point at the same
            // ones, and a reader of the old snapshot is undisturbed.
            auto next = std::make_shared<Registry>(*registry());
            next->order.push_back(session);
            next->by_mac.emplace(mac, session);
            _device_sessions.store(std::move(next));
            return;
        }
    }
    // Reached only when a different session holds the MAC, and after the lock is released, so
    // logging does not hold up other registrations.
    TraceLog::w(TAG, std::string(op) + ": another session is registered for " + mac +
                         "; the replayed data goes to that one");
}

// The lock spans lookup, creation and store, so two callers with one address get the same session.
// For a known address the existing session is returned and the rest of `device` is not used. If
// creation throws, the registry is unchanged.
DeviceSessionPtr HubCore::register_session(const BLEDevice& device) {
    std::lock_guard lock(_profiles_lock);
    if (auto found = lookup(device.Address)) return found;
    device_session::IdentitySources sources;
    sources.device = device;
    auto session = device_session::SessionAccess::create(sources, _worker_proxy, _options.session_options);
    auto next = std::make_shared<Registry>(*registry());
    next->order.push_back(session);
    next->by_mac.emplace(device.Address, session);
    _device_sessions.store(std::move(next));
    return session;
}

// In first registration order. States are read one after another, so the list may be out of date
// by the time it is returned.
std::vector<DeviceSessionPtr> HubCore::connected_sessions() const {
    std::vector<DeviceSessionPtr> out;
    for (const auto& s : registry()->order) {
        const auto state = s->deviceState();
        if (state == DeviceStateEx::Connected || state == DeviceStateEx::Ready) out.push_back(s);
    }
    return out;
}

std::unique_ptr<DeviceHub> HubAccess::create(HubOptions options) {
    return std::make_unique<DeviceHub>(DeviceHub::Key{}, std::make_shared<HubCore>(std::move(options)));
}

}  // namespace sensor::device_hub
