// The result watchdog of a reconnect attempt: a timer on a thread of its own, so that a
// stuck main loop still gets the forced failure.
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/pyfmt.h"
#include "sensor/worker/worker_reconnect/auto_reconnect.h"
#include "sensor/worker/worker_reconnect/reconnect_internal.h"

namespace sensor {
namespace {
using namespace reconnect_detail;
}  // namespace

void AutoReconnect::arm_watchdog(RadioWorker& worker, const std::string& mac, int attempt) {
    disarm_watchdog(mac);
    OneShotTimer::Options options;
    options.thread_name = "reconnect-watchdog";
    options.clock = _timing.clock;
    auto watchdog = std::make_shared<AttemptWatchdog>(std::move(options), attempt);
    const bool stored = _core->devices().update(mac, [&](DeviceEntry& entry) {
        if (!entry.reconnect) return false;
        entry.reconnect->watchdog = watchdog;
        return true;
    });
    if (!stored) return;
    std::weak_ptr<AutoReconnect> weak = weak_from_this();
    RadioWorker* worker_ptr = &worker;
    watchdog->timer.arm(_timing.watchdog, [weak, worker_ptr, mac, attempt] {
        if (auto self = weak.lock()) self->watchdog_fired(*worker_ptr, mac, attempt);
    });
}

void AutoReconnect::disarm_watchdog(const std::string& mac, std::optional<int> attempt) {
    std::shared_ptr<void> taken = _core->devices().update(mac, [&](DeviceEntry& entry) -> std::shared_ptr<void> {
        if (!entry.reconnect || !entry.reconnect->watchdog) return nullptr;
        // A late disarm of an older attempt leaves the newer attempt's watchdog armed.
        if (attempt && std::static_pointer_cast<AttemptWatchdog>(entry.reconnect->watchdog)->attempt != *attempt)
            return nullptr;
        return std::exchange(entry.reconnect->watchdog, nullptr);
    });
    if (!taken) return;
    try {
        std::static_pointer_cast<AttemptWatchdog>(taken)->timer.disarm();
    } catch (...) {
    }
}

void AutoReconnect::watchdog_fired(RadioWorker& worker, const std::string& mac, int attempt) {
    std::optional<FutureHandle> task;
    std::optional<std::string> spec;
    const bool acts = _core->devices().update(mac, [&](DeviceEntry& entry) {
        if (!entry.reconnect || entry.reconnect->normal_disconnect || worker.should_exit()) return false;
        if (entry.client) return false;
        if (entry.reconnect->attempts != attempt) return false;
        // The attempt's connect becomes stale: a link it brings up later is closed by it.
        if (entry.connect_epoch) *entry.connect_epoch += 1;
        task = std::exchange(entry.reconnect->task, std::nullopt);
        spec = entry.dongle;
        return true;
    });
    if (!acts) return;
    const std::string n = std::to_string(attempt);
    const std::string limit = py_float_repr(_timing.watchdog.count() / 1000.0);
    TraceLog::e(kTag, "Reconnect attempt " + n + " for " + mac + " produced no result in " + limit + "s, forcing failure",
                mac);
    TraceLog::controller(kTag, "reconnect attempt " + n + " for " + mac + " timed out (watchdog " + limit +
                                   "s), forcing failure");
    if (task) {
        try {
            task->cancel();
        } catch (...) {
        }
    }
    auto main_loop = worker.main_event_loop();
    if (main_loop && !main_loop->is_closed()) {
        try {
            main_loop->spawn(watchdog_cleanup(worker, mac, spec));
            return;
        } catch (...) {
        }
    }
    _core->dongles().release(mac);
    schedule(worker, mac);
}

asio::awaitable<void> AutoReconnect::watchdog_cleanup(RadioWorker& worker, std::string mac,
                                                      std::optional<std::string> spec) {
    auto self = shared_from_this();
    // The watchdog acts only while no client is registered, and the stale attempt can no
    // longer register one: a client registered by now belongs to a newer connect and is
    // left alone (the clean-up then only logs its skip).
    static const char newer_connection_guard = 0;
    try {
        co_await cleanup_device(_core, worker, mac, false, &newer_connection_guard);
    } catch (...) {
        if (is_cancellation(std::current_exception())) throw;
        TraceLog::exception(kTag, "watchdog cleanup failed: " + mac, mac);
    }
    _core->dongles().release(mac);
    if (spec) {
        if (auto main_loop = worker.main_event_loop()) main_loop->spawn(_core->dongles().discard_transport(*spec));
    }
    schedule(worker, mac);
}

}  // namespace sensor
