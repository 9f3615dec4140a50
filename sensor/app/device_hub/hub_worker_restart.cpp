// The worker process ended without being stopped: waiting scans answer, sessions disconnect,
// and the devices it held are connected again through a new worker.
#include <future>
#include <vector>

#include "kelvana/trace_log.h"
#include "sensor/app/device_hub/hub_core.h"
#include "sensor/app/worker_proxy/worker_proxy.h"

namespace sensor::device_hub {

void HubCore::_on_worker_lost(const std::string& how) {
    // A one-shot scan waiting for the lost worker's round answers now, with nothing found.
    cut_scan_once_waiters(how.starts_with(WorkerProxy::kWorkerNotStarted) ? "Worker process " + how
                                                                          : "Worker process ended: " + how);
    bool restart = false;
    {
        std::lock_guard lock(_worker_restart_mutex);
        restart = _worker_ends.restart_after(_clock->now());
    }
    std::optional<std::string> not_restarted;
    if (!restart) {
        not_restarted = kWorkerNotRestartedText;
        TraceLog::e(TAG, "Worker process ended (" + how + "): " + *not_restarted);
    }
    bool any_to_restore = false;
    for (const auto& session : registry()->order) {
        try {
            any_to_restore |= device_session::report_worker_lost(*session, how, not_restarted);
        } catch (...) {
            TraceLog::exception(TAG, "Error handling device message for " + device_session::SessionAccess::core(*session).mac());
        }
    }
    if (!any_to_restore || _terminated.load()) return;
    TraceLog::w(TAG, "Worker process ended (" + how + "): restarting it and reconnecting its devices");
    std::lock_guard lock(_worker_restart_mutex);
    _restore_rounds_left = _options.worker_restart.attempts;
    if (_restorer_running) return;  // the running one takes the new round count
    _restorer_running = true;
    try {
        _worker_restorer = DaemonThread("WorkerRestart", [self = shared_from_this()] { self->_restore_after_worker_end(); });
    } catch (...) {
        _restorer_running = false;
        TraceLog::exception(TAG, "Error starting the worker restart");
    }
}

// Sessions the worker's end disconnected and nobody connected or disconnected since.
std::vector<DeviceSessionPtr> HubCore::_sessions_waiting_for_worker() const {
    std::vector<DeviceSessionPtr> out;
    for (const auto& session : registry()->order)
        if (device_session::SessionAccess::core(*session).waits_for_worker_restore()) out.push_back(session);
    return out;
}

void HubCore::_restore_after_worker_end() {
    const auto stop = _worker_restore_stop.get_token();
    for (;;) {
        std::vector<DeviceSessionPtr> waiting;
        {
            std::lock_guard lock(_worker_restart_mutex);
            if (!stop.stop_requested() && !_terminated.load()) waiting = _sessions_waiting_for_worker();
            if (waiting.empty() || _restore_rounds_left <= 0) {
                for (const auto& session : waiting)
                    TraceLog::e(TAG, "Worker process restarted, but the device was not connected again: " +
                                         device_session::SessionAccess::core(*session).mac());
                _restorer_running = false;
                return;
            }
            --_restore_rounds_left;
        }
        try {
            // The new worker (started by this scan) connects only devices it has heard.
            scan(_options.worker_restart.scan_period_ms, "worker restart scan");
            std::vector<std::future<std::optional<bool>>> connects;
            for (const auto& session : waiting)
                connects.push_back(std::async(std::launch::async, [session] {
                    return device_session::SessionAccess::core(*session).reconnect_after_worker_end();
                }));
            for (auto& connect : connects) connect.wait();
        } catch (...) {
            TraceLog::exception(TAG, "Error reconnecting after the worker's end");
        }
        if (_sessions_waiting_for_worker().empty()) continue;  // the next pass ends it
        _clock->wait_until(_clock->now() + _options.worker_restart.pause, stop);
    }
}

}  // namespace sensor::device_hub
