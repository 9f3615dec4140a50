// Restoring a stream that a link loss interrupted, once the worker has reconnected.
#include "sensor/app/device_session/session_core.h"

#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/app/device_session/session_answers.h"

namespace sensor::device_session {

void SessionCore::setAutoReconnect(bool enabled) {
    _log.d(TAG, [&] { return "autoReconnect set: " + _device_mac + " enabled=" + py_bool(enabled); });
    _auto_reconnect.store(enabled);
    if (!enabled) _resume_pending.store(false);
}

void SessionCore::_maybe_start_recovery() {
    if (!_auto_reconnect.load() || !_resume_pending.load() || _recovering.load()) return;
    if (!_on_auto_reconnect.get() && !_last_init_args.load()) {
        _resume_pending.store(false);  // nothing to restore and nobody to ask
        return;
    }
    // Set before the thread exists, so a further Ready starts nothing until it has ended.
    if (_recovering.exchange(true)) return;
    _log.i(TAG, "autoReconnect: start data stream recovery for " + _device_mac);
    try {
        std::function<void()> body = [core = shared_from_this()] { core->_recover_data_stream(); };
        if (_options.start_thread) _options.start_thread("AutoReconnect-" + _device_mac, std::move(body));
        else DaemonThread("AutoReconnect-" + _device_mac, std::move(body));
    } catch (...) {
        // A flag left set would keep every later recovery of this session from starting.
        _recovering.store(false);
        _log.exception(TAG, "autoReconnect: recovery thread could not start for " + _device_mac);
    }
}

void SessionCore::_recover_data_stream() {
    try {
        const auto init_args = _last_init_args.load();
        std::optional<bool> handled = false;
        if (_on_auto_reconnect.get()) handled = _ask_auto_reconnect_handler(init_args != nullptr);
        if (!handled) {
            // Cancelled while the application was being asked.
        } else if (*handled) {
            _log.i(TAG, "autoReconnect: handled by onAutoReconnect callback for " + _device_mac);
        } else if (!init_args) {
            _log.w(TAG, "autoReconnect: no previous session to restore for " + _device_mac);
        } else if (init(init_args->first, init_args->second) != std::optional<bool>(true)) {
            _log.w(TAG, "autoReconnect: init failed for " + _device_mac);
        } else {
            for (const auto& [key, value] : saved_params()) {
                try {
                    const auto result = setParam(key, value);
                    const std::string text = result ? *result : "None";
                    if (is_error_text(text))
                        _log.w(TAG, "autoReconnect: restore setParam(" + key + ", " + value + ") failed: " + text);
                } catch (...) {
                    _log.w(TAG, "autoReconnect: restore setParam(" + key + ", " + value +
                                    ") error: " + failure_text(std::current_exception()));
                }
            }
            if (startDataNotification() == std::optional<bool>(true)) {
                _resume_pending.store(false);
                _log.i(TAG, "autoReconnect: data stream recovered for " + _device_mac);
            } else {
                _log.w(TAG, "autoReconnect: startDataNotification failed for " + _device_mac);
            }
        }
    } catch (...) {
        _log.exception(TAG, "autoReconnect: recovery failed for " + _device_mac + ": " +
                                failure_text(std::current_exception()));
    }
    _recovering.store(false);
    if (_resume_pending.load()) {
        _schedule_recovery_stuck_check();
    } else {
        _cancel_recovery_stuck_check();
        _recovery_stuck_count.store(0);
    }
}

}  // namespace sensor::device_session
