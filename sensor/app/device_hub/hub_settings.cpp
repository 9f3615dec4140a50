// Log settings, the dongle setup check and shut-down.
#include "kelvana/trace_log.h"
#include "sensor/app/device_hub/hub_core.h"
#include "sensor/app/device_session/session_factory.h"

namespace sensor::device_hub {
namespace {

QueueMessage log_path_or_null() {
    auto path = TraceLog::get_controller_log_path();
    return path ? QueueMessage(*path) : QueueMessage(nullptr);
}

}  // namespace

// A worker that is not running yet takes the current settings when it starts.
void HubCore::setLogPath(bool enabled, const std::string& path) {
    TraceLog::set_log_dir(path.empty() ? std::nullopt : std::optional<std::string>(path), enabled);
    if (!_worker_proxy_started.load()) return;
    try {
        QueueMessage cmd = {{"type", "set_log_dir"},
                            {"dir", TraceLog::get_log_dir()},
                            {"enabled", TraceLog::is_file_output_enabled()},
                            {"controller_log_path", log_path_or_null()}};
        _worker_proxy->send_command(cmd);
    } catch (...) {
        TraceLog::exception(TAG, "sync log dir to subprocess failed");
    }
}

void HubCore::setDebugEnabled(bool enabled) {
    TraceLog::set_debug_enabled(enabled);
    if (!_worker_proxy_started.load()) return;
    try {
        QueueMessage cmd = {{"type", "set_debug_enabled"},
                            {"enabled", TraceLog::is_debug_enabled()},
                            {"controller_log_path", log_path_or_null()}};
        _worker_proxy->send_command(cmd);
    } catch (...) {
        TraceLog::exception(TAG, "sync debug enabled to subprocess failed");
    }
}

std::string HubCore::checkSetupDongle() {
    TraceLog::controller(TAG, "getConnectedSensors called");
    if (connected_sessions().empty()) return _options.setup_dongle();
    // A dongle that carries a connection is usable: never run the setup under it.
    const auto specs = _options.detect_dongles();
    return specs.empty() ? "OK" : "OK: " + std::to_string(specs.size());
}

void HubCore::wait_for_terminate_end() {
    std::unique_lock lock(_terminate_mutex);
    // A step of the shut-down itself calling again (an application's log sink, say) must not
    // wait for its own end.
    if (_terminating_thread == std::this_thread::get_id()) return;
    _terminate_waiters.fetch_add(1);
    _terminate_ended_cv.wait(lock, [this] { return _terminate_ended; });
    _terminate_waiters.fetch_sub(1);
}

void HubCore::terminate() {
    if (_terminated.exchange(true)) return wait_for_terminate_end();
    {
        std::lock_guard lock(_terminate_mutex);
        _terminating_thread = std::this_thread::get_id();
    }
    struct EndsTheShutdown {
        HubCore& hub;
        ~EndsTheShutdown() {
            {
                std::lock_guard lock(hub._terminate_mutex);
                hub._terminate_ended = true;
            }
            hub._terminate_ended_cv.notify_all();
        }
    } ends{*this};
    TraceLog::controller(TAG, "terminate called");
    _options.shutdown.mark_kit_terminated();
    // A restore after the worker's end stops before the sessions go; its waits end with the
    // scans and connects that terminate ends.
    _worker_restore_stop.request_stop();
    // Sessions go first, while the worker and the shared loop still carry their disconnects.
    // Every session is torn down, not only the connected ones: the callback pools of a session
    // that was disconnected earlier would otherwise outlive the kit.
    for (const auto& session : registry()->order) device_session::SessionAccess::core(*session)._destroy();
    _callback_executor.shutdown(false);
    {
        // A continuous scan ends with the worker: it neither reports itself running nor keeps
        // startScan from refusing.
        std::lock_guard lock(_scan_mutex);
        _is_scanning.store(false);
        _round_watchdog.disarm();
    }
    // A one-shot scan still waiting would otherwise sit out its whole limit for an answer
    // the stopped worker never sends.
    cut_scan_once_waiters("the kit was shut down (DeviceHub::terminate)");
    if (_worker_proxy_started.load()) {
        std::lock_guard lock(_start_mutex);
        _worker_proxy->stop();
        _worker_proxy_started.store(false);
    }
    DaemonThread restorer;
    {
        std::lock_guard lock(_worker_restart_mutex);
        restorer = _worker_restorer;
    }
    if (restorer.is_alive() && !restorer.is_current()) restorer.join_for(std::chrono::seconds(2));
    _options.shutdown.stop_shared_loop();
    _options.shutdown.stop_logs();
}

}  // namespace sensor::device_hub
