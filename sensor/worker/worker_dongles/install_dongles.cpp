/*
 * Ties the worker's start-up and exit entries to one shared WorkerDongles. Choosing the backend
 * stores the pool there, and creating the hot-plug monitor binds the worker and routes later
 * reports to `on_dongle_specs_changed`. The exit entry closes the cached transports through the
 * same object.
 */
#include "sensor/worker/radio_worker/radio_worker.h"
#include "sensor/dongle/usb_radio_pool/stack_log_bridge.h"
#include "sensor/worker/worker_dongles/worker_dongles.h"

namespace sensor {
namespace {

// Fits the pool's monitor to the worker's HotplugMonitor interface and shares ownership of it.
class StartedMonitor : public HotplugMonitor {
public:
    explicit StartedMonitor(std::shared_ptr<usb_radio_pool::DongleHotplugMonitor> monitor) : _monitor(std::move(monitor)) {}
    void start() override { _monitor->start(); }

private:
    std::shared_ptr<usb_radio_pool::DongleHotplugMonitor> _monitor;
};

}  // namespace

void install_dongle_handlers(WorkerHandlers& handlers, std::shared_ptr<WorkerDongles> dongles,
                             usb_radio_pool::HotplugTiming hotplug_timing, usb_radio_pool::HotplugDeps hotplug_deps) {
    handlers.patch_scan_logging = [] { usb_radio_pool::patch_rudiz_scan_logging(); };
    handlers.choose_backend = [dongles] {
        auto pool = usb_radio_pool::resolve_bumble_backend(dongles->environment());
        // A null pool is stored as well: `user_space` is then false, the choice carries an empty
        // list, and a later hot-plug report can still make the switch.
        dongles->set_ble_backend(pool);
        return BackendChoice{pool != nullptr, pool ? pool->transport_specs() : std::vector<std::string>{}};
    };
    handlers.dongle_topology = [] { return usb_radio_pool::detect_usb_dongle_specs_with_topology().topo_map; };
    handlers.create_hotplug_monitor = [dongles, hotplug_timing, hotplug_deps](
                                          RadioWorker& worker,
                                          const std::vector<std::string>& specs) -> std::shared_ptr<HotplugMonitor> {
        // The main loop runs from here on: the seam reports to this worker.
        dongles->bind(worker);
        // The callback holds the seam weakly, so the monitor does not keep it alive, and a report
        // that comes after it is gone does nothing.
        std::weak_ptr<WorkerDongles> weak = dongles;
        auto monitor = usb_radio_pool::create_hotplug_monitor(
            [weak](const std::vector<std::string>& new_specs, const std::map<std::string, std::string>& topo_map) {
                if (auto d = weak.lock()) d->on_dongle_specs_changed(new_specs, topo_map);
            },
            specs, dongles->environment(), hotplug_timing, hotplug_deps);
        // No monitor is passed on as null rather than as a wrapper whose `start` would dereference
        // a null pointer.
        return monitor ? std::make_shared<StartedMonitor>(std::move(monitor)) : nullptr;
    };
    handlers.close_cached_transports = [dongles](std::chrono::milliseconds per_transport) {
        dongles->close_cached_transports(per_transport);
    };
}

}  // namespace sensor
