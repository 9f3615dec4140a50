// How commands reach the worker: waiting on a loop, blocking a thread, or fire-and-forget.
#include "sensor/app/device_session/session_core.h"

#include "sensor/base/common_tools/shared_flags.h"

namespace sensor::device_session {

// With no proxy this returns the same empty object as a command that got no answer, so callers
// handle both alike. The command is taken by reference because the proxy writes its "cmd_id" into
// it.
QueueMessage SessionCore::_send_cmd_sync(QueueMessage& cmd, double timeout) {
    if (!_worker_proxy) return QueueMessage::object();
    cmd["device_mac"] = _device_mac;
    return _worker_proxy->send_command_sync(cmd, timeout);
}

// Taking the command by value keeps it in the coroutine frame, where the reference handed to the
// proxy stays valid while this is suspended.
asio::awaitable<QueueMessage> SessionCore::_send_cmd_async(QueueMessage cmd, double timeout) {
    if (!_worker_proxy) co_return QueueMessage::object();
    cmd["device_mac"] = _device_mac;
    QueueMessage answer = co_await _worker_proxy->send_command_async(cmd, timeout);
    if (!answer.is_object()) throw std::logic_error("worker answer is not a dictionary");
    co_return answer;
}

void SessionCore::send_fire_and_forget(std::string_view type) {
    if (!_worker_proxy) return;
    QueueMessage cmd = QueueMessage::object();
    cmd["type"] = type;
    cmd["device_mac"] = _device_mac;
    _worker_proxy->send_command(cmd);
}

double SessionCore::_connect_timeout() const {
    const std::string backend = _options.backend_name ? _options.backend_name() : common_tools::ble_backend_name();
    if (backend == "bumble") return _options.timing.dongle_connect_wait;
    // Loaded on each call, so a changed limit applies from the next one.
    return (_options.timeout_seconds ? *_options.timeout_seconds : common_tools::TIMEOUT).load();
}

}  // namespace sensor::device_session
