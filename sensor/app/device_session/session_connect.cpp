// Connect and disconnect.
#include "sensor/app/device_session/session_core.h"

#include "sensor/app/device_session/session_answers.h"

namespace sensor::device_session {

namespace {
std::chrono::milliseconds seconds_to_ms(double seconds) {
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0));
}
}  // namespace

std::optional<bool> SessionCore::connect(std::string_view name) {
    _log.d(TAG, std::string(name) + " called: " + _device_mac);
    _resume_pending.store(false);  // the application's own connect ends a pending restore
    _end_reinit();
    _worker_restore.store(false);
    return run_blocking(_connect(), seconds_to_ms(_connect_timeout()));
}

std::future<std::optional<bool>> SessionCore::asyncConnect() {
    _log.d(TAG, "asyncConnect called: " + _device_mac);
    _resume_pending.store(false);
    _end_reinit();
    _worker_restore.store(false);
    return run_async(_connect(), seconds_to_ms(_connect_timeout()));
}

std::optional<bool> SessionCore::reconnect_after_worker_end() {
    if (!_worker_restore.load()) return false;
    _log.i(TAG, "reconnecting through a new worker process: " + _device_mac);
    const auto connected = run_blocking(_connect(), seconds_to_ms(_connect_timeout()));
    // Ready: the stream the worker's end interrupted is restored as after a lost link.
    if (connected.value_or(false)) _worker_restore.store(false);
    return connected;
}

std::optional<bool> SessionCore::disconnect(std::string_view name) {
    _log.d(TAG, std::string(name) + " called: " + _device_mac);
    return run_blocking(_disconnect(), _options.timing.bridge_limit);
}

std::future<std::optional<bool>> SessionCore::asyncDisconnect() {
    _log.d(TAG, "asyncDisconnect called: " + _device_mac);
    return run_async(_disconnect(), _options.timing.bridge_limit);
}

asio::awaitable<bool> SessionCore::_connect() {
    if (terminated()) co_return false;
    if (link_up()) co_return true;
    // Nothing would carry the connect, and its state would stay Connecting: no worker runs
    // until a scan (or another operation of the hub) starts one.
    if (_worker_proxy && !_worker_proxy->running()) {
        _log.e(TAG, "connect refused: no worker runs yet; scan for the device first: " + _device_mac);
        co_return false;
    }
    _set_device_state(DeviceStateEx::Connecting);

    QueueMessage cmd = QueueMessage::object();
    cmd["type"] = "connect";
    cmd["device_address"] = _device_address;
    cmd["name"] = _device_name;
    cmd["service_data"] = _service_data;
    // The worker writes into the same device log as this process.
    if (TraceLog::is_debug_enabled() && TraceLog::is_file_output_enabled()) {
        auto known = TraceLog::get_profile_log_path(_device_mac);
        const std::string path =
            known && !known->empty() ? *known : TraceLog::get_default_profile_log_path(_device_name);
        if (auto opened = TraceLog::enable_profile_log(_device_mac, path)) cmd["profile_log_path"] = *opened;
    }
    if (auto bin = saved_param("DEBUG_BLE_DATA_PATH"); bin && !bin->empty() && *bin != "False")
        cmd["bin_export_path"] = *bin;

    const QueueMessage answer = co_await _send_cmd_async(std::move(cmd), _connect_timeout());
    if (answer.empty()) co_return false;  // no answer: the worker may still connect
    const bool ok = answer_success(answer);
    if (!ok) {
        // A refusal brings no state message of its own: leave Connecting here.
        if (deviceState() == DeviceStateEx::Connecting) _set_device_state(DeviceStateEx::Disconnected);
        // The result is a bare false: why ("No free BLE dongle", ...) goes to the error callback.
        _report_error(std::string(kConnectFailed) + answer_text(answer, "no reason given"));
    }
    co_return ok;
}

void SessionCore::_post_disconnect_intent() { send_fire_and_forget("cancel_reconnect"); }

asio::awaitable<bool> SessionCore::_disconnect() {
    {
        // The link ends here for a restore under way: it does not mark the session initialised.
        std::lock_guard lock(_link_mutex);
        _link_epoch.fetch_add(1);
    }
    _resume_pending.store(false);
    _end_reinit();
    _worker_restore.store(false);
    // First and without waiting: commands to a streaming device over some dongles hang, and
    // the worker must treat the link loss that follows as the user's.
    _post_disconnect_intent();
    if (!link_up()) {
        _log.i(TAG, "disconnect: already " + to_string(deviceState()) + ", forwarding intent only: " + _device_mac);
        send_fire_and_forget("disconnect");
        co_return true;
    }
    if (_is_data_transfering.load()) co_await _stopDataNotification();
    QueueMessage cmd = QueueMessage::object();
    cmd["type"] = "disconnect";
    co_await _send_cmd_async(std::move(cmd), _options.timing.command_wait);
    _has_inited.store(false);
    _end_reinit();  // the "Disconnected" may have come first, still initialised
    _set_data_transfering(false);
    co_return true;
}

}  // namespace sensor::device_session
