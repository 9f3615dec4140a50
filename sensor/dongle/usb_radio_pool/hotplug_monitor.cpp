#include "sensor/dongle/usb_radio_pool/hotplug_monitor.h"

#include <stdexcept>
#include <thread>

#include "kelvana/trace_log.h"
#include "sensor/dongle/usb_radio_pool/usb_ids.h"

namespace sensor::usb_radio_pool {

// Everything the thread touches, held by the thread itself: the monitor object may go
// before the thread has seen its stop flag.
struct DongleHotplugMonitor::State {
    OnChange on_change;
    std::vector<std::string> last_specs;  // monitor thread only, once started
    HotplugTiming timing;
    HotplugDeps deps;
    std::atomic<bool> stop{false};
    std::atomic<bool> dirty{false};

    void pause(std::chrono::nanoseconds d) { deps.sleep(d); }
    // True when the enumeration gave a list (changed or not); false when it failed.
    bool check(UsbContext* context);
    void run();
};

bool DongleHotplugMonitor::State::check(UsbContext* context) {
    DongleDetection found = deps.detect(context);
    if (found.failed) return false;  // discovery has logged why; the last list stays the truth
    if (found.specs == last_specs) return true;
    last_specs = found.specs;
    try {
        on_change(found.specs, found.topo_map);
    } catch (const std::exception& e) {
        TraceLog::w(TAG, std::string("Dongle hotplug on_change failed: ") + e.what());
    } catch (...) {
        TraceLog::w(TAG, "Dongle hotplug on_change failed: unknown error");
    }
    return true;
}

void DongleHotplugMonitor::State::run() {
    std::unique_ptr<HotplugContext> context;
    bool use_hotplug = false;
    try {
        deps.usb->load_library();
        context = deps.usb->open_context();
        if (deps.usb->has_hotplug_capability()) {
            context->register_hotplug([this] { dirty.store(true); });
            use_hotplug = true;
        }
    } catch (const std::exception& e) {
        TraceLog::w(TAG, std::string("USB hotplug unavailable, fallback to polling: ") + e.what());
        context.reset();
        use_hotplug = false;
    }
    TraceLog::i(TAG, std::string("Dongle hotplug monitor started (") + (use_hotplug ? "hotplug" : "polling") +
                         ", initial=" + spec_list_text(last_specs) + ")");
    while (!stop.load()) {
        try {
            if (use_hotplug) {
                context->handle_events_timeout(timing.poll_interval);
                if (!dirty.load()) continue;
                // Cleared before the pause: events during it or during the enumeration
                // wake the next pass, so a burst costs one enumeration per wake-up.
                dirty.store(false);
                pause(timing.debounce);
            } else {
                pause(timing.poll_interval);
            }
            // A failed enumeration is tried again on the next pass, not only on the next event.
            if (!check(context ? &context->usb() : nullptr) && use_hotplug) dirty.store(true);
        } catch (const std::exception& e) {
            TraceLog::w(TAG, std::string("Dongle hotplug monitor error: ") + e.what());
            try {
                pause(timing.poll_interval);
            } catch (...) {
            }
        }
    }
}

DongleHotplugMonitor::DongleHotplugMonitor(OnChange on_change, std::vector<std::string> initial_specs,
                                           HotplugTiming timing, HotplugDeps deps)
    : _state(std::make_shared<State>()) {
    _state->on_change = std::move(on_change);
    _state->last_specs = std::move(initial_specs);
    _state->timing = timing;
    if (!deps.usb) deps.usb = &system_hotplug_usb();
    if (!deps.detect) deps.detect = [](UsbContext* context) { return detect_usb_dongle_specs_with_topology(context); };
    if (!deps.sleep) deps.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
    _state->deps = std::move(deps);
}

DongleHotplugMonitor::~DongleHotplugMonitor() = default;

void DongleHotplugMonitor::start() {
    if (_thread.started()) throw std::logic_error("threads can only be started once");
    _thread = DaemonThread(THREAD_NAME, [state = _state] { state->run(); });
}

void DongleHotplugMonitor::stop() { _state->stop.store(true); }

bool DongleHotplugMonitor::join_for(std::chrono::nanoseconds limit) { return _thread.join_for(limit); }

std::shared_ptr<DongleHotplugMonitor> create_hotplug_monitor(DongleHotplugMonitor::OnChange on_change,
                                                             std::vector<std::string> initial_specs,
                                                             const BackendEnvironment& env, HotplugTiming timing,
                                                             HotplugDeps deps) {
    if (backend_env_value(env) == "rudiz") return nullptr;
    if (!transport_env_value(env).empty()) return nullptr;
    HotplugUsb& usb = deps.usb ? *deps.usb : system_hotplug_usb();
    if (!usb.binding_available()) return nullptr;
    return std::make_shared<DongleHotplugMonitor>(std::move(on_change), std::move(initial_specs), timing,
                                                  std::move(deps));
}

}  // namespace sensor::usb_radio_pool
