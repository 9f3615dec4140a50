// The reaction to dongles plugged in and pulled out: the one-way switch to the USB dongle
// backend, or the pool brought in line with the new enumeration.
#include <algorithm>
#include <set>

#include "kelvana/trace_log.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/worker/radio_worker/radio_worker.h"
#include "sensor/worker/worker_dongles/worker_dongles.h"

namespace sensor {
namespace {

constexpr std::string_view TAG = RadioWorker::TAG;

// Gives one line for the log: a map of "a" to "1" and "b" to "2" becomes "a=1, b=2", and an empty
// map gives an empty string.
std::string topology_text(const std::map<std::string, std::string>& topo_map) {
    std::string out;
    for (const auto& [spec, topology] : topo_map) {  // sorted by spec text
        if (!out.empty()) out += ", ";
        out += spec + "=" + topology;
    }
    return out;
}

}  // namespace

void WorkerDongles::on_dongle_specs_changed(const std::vector<std::string>& new_specs,
                                            std::optional<std::map<std::string, std::string>> topo_map) {
    RadioWorker* w = worker();
    if (!w) return;
    // Recorded before the loop is looked at, so a `release` that reconciles the pool in the
    // meantime already works from the newest list.
    w->set_dongle_specs(new_specs);
    auto main_loop = w->main_event_loop();
    if (!main_loop || main_loop->is_closed()) return;
    // The task owns copies of both arguments and a shared pointer to this object, since it runs
    // after the caller has returned.
    main_loop->post([self = shared_from_this(), specs = new_specs, topo_map = std::move(topo_map)] {
        self->apply_dongle_specs(specs, topo_map);
    });
}

void WorkerDongles::apply_dongle_specs(const std::vector<std::string>& new_specs,
                                       std::optional<std::map<std::string, std::string>> topo_map) {
    RadioWorker* w = worker();
    if (!w) return;
    // Without a topology the worker keeps the one it has.
    if (topo_map) {
        if (*topo_map != w->spec_topology()) TraceLog::i(TAG, "dongle topology: " + topology_text(*topo_map));
        w->set_spec_topology(*topo_map);
    }

    auto pool = ble_backend();
    if (!pool) {
        // With no pool, an empty list changes nothing; the switch needs at least one dongle. If no
        // pool can be created either, the backend stays as it was and the next report tries again.
        if (new_specs.empty()) return;
        pool = usb_radio_pool::create_runtime_backend(new_specs, _env);
        if (!pool) return;
        // The pool must be in place before the retries below, because a retried scan or reconnect
        // takes its dongle from it.
        set_ble_backend(pool);
        w->set_user_space_backend(true);
        TraceLog::i(TAG, "Hotplug: BLE backend switched to bumble (" + usb_radio_pool::spec_list_text(new_specs) + ")");
        publish_backend_info(pool->transport_specs());
        retry_pending_scan();
        retry_pending_reconnects();
        return;
    }

    // Both values are taken before `reconcile` changes the pool, as the comparisons further down
    // need the state from before.
    const size_t old_free = pool->free_count();
    const std::vector<std::string> old_specs = pool->transport_specs();
    const std::vector<std::string> departed = pool->reconcile(new_specs);
    if (!departed.empty()) handle_dongle_departed(departed);
    const std::vector<std::string> now_specs = pool->transport_specs();
    if (!departed.empty() || now_specs != old_specs) publish_backend_info(now_specs);
    const std::set<std::string> now(now_specs.begin(), now_specs.end());
    // With "a" and "b" before and only "a" now, "b" is discarded. A departed dongle may already
    // have had a discard started in `handle_dongle_departed`; the second finds the transport taken
    // from the cache and ends.
    for (const auto& spec : old_specs)
        if (!now.contains(spec)) start_discard(spec);
    retry_pending_scan();
    // Reconnects are retried only when the free count grew, say from 0 to 1, while a parked scan
    // is retried after each reconcile here.
    if (pool->free_count() > old_free) retry_pending_reconnects();
}

}  // namespace sensor
