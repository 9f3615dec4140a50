// Setting the session up again once the worker has reconnected a lost link by itself: init
// and parameters whenever the session had been initialised, and the stream where one ran.
#include "sensor/app/device_session/session_core.h"

#include "sensor/base/common_tools/await_future.h"
#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/app/device_session/session_answers.h"

namespace sensor::device_session {

namespace {
constexpr std::string_view kRestoreFailed = "restore after reconnect failed: ";
}  // namespace

void SessionCore::setAutoReconnect(bool enabled) {
    _log.d(TAG, [&] { return "autoReconnect set: " + _device_mac + " enabled=" + py_bool(enabled); });
    _auto_reconnect.store(enabled);
    if (!enabled) {
        _resume_pending.store(false);
        _end_reinit();
    }
}

void SessionCore::_end_reinit() {
    _reinit_pending.store(false);
    _end_session_restore();
}

void SessionCore::_maybe_start_recovery() {
    if (_recovering.load()) return;  // the running one ends the gate
    const bool stream = _resume_pending.load();
    if (!_auto_reconnect.load() || (!stream && !_reinit_pending.load())) return _end_session_restore();
    if (!_on_auto_reconnect.get() && !_last_init_args.load()) {
        _resume_pending.store(false);  // nothing to restore and nobody to ask
        return _end_session_restore();
    }
    // Set before the thread exists, so a further Ready starts nothing until it has ended.
    if (_recovering.exchange(true)) return;
    // The application asked first may start the stream from its answer: nothing waits then
    // until the kit's own restore begins.
    if (stream && _on_auto_reconnect.get()) _end_session_restore();
    else _open_session_restore();
    _log.i(TAG, std::string(stream ? "autoReconnect: start data stream recovery for "
                                   : "autoReconnect: start session restore for ") +
                    _device_mac);
    try {
        std::function<void()> body = [core = shared_from_this(), ready = _ready_reports.load()] {
            core->_recover_data_stream(ready);
        };
        if (_options.start_thread) _options.start_thread("AutoReconnect-" + _device_mac, std::move(body));
        else DaemonThread("AutoReconnect-" + _device_mac, std::move(body));
    } catch (...) {
        // A flag left set would keep every later recovery of this session from starting.
        _recovering.store(false);
        _end_session_restore();
        _log.exception(TAG, "autoReconnect: recovery thread could not start for " + _device_mac);
    }
}

void SessionCore::_recover_data_stream(uint64_t ready_seen) {
    try {
        const auto init_args = _last_init_args.load();
        std::optional<bool> handled = false;
        if (_resume_pending.load() && _on_auto_reconnect.get())
            handled = _ask_auto_reconnect_handler(init_args != nullptr);
        if (handled == std::optional<bool>(true)) {
            _log.i(TAG, "autoReconnect: handled by onAutoReconnect callback for " + _device_mac);
        } else if (!init_args) {
            if (handled) _log.w(TAG, "autoReconnect: no previous session to restore for " + _device_mac);
        } else if (!handled && !_reinit_pending.load()) {
            // Cancelled while the application was being asked, and nothing else to set up.
        } else if (_restore_session(ready_seen) && _resume_pending.load()) {
            // Only a stream the application has not stopped meanwhile is started again.
            if (startDataNotification() == std::optional<bool>(true)) {
                _resume_pending.store(false);
                _log.i(TAG, "autoReconnect: data stream recovered for " + _device_mac);
            } else {
                _log.w(TAG, "autoReconnect: startDataNotification failed for " + _device_mac);
                // Refused because the application's own start or stop is under way: the stream is theirs.
                if (_resume_pending.load() && !_is_starting.load())
                    _report_error(std::string(kRestoreFailed) + "the stream did not start again");
            }
        }
    } catch (...) {
        _log.exception(TAG, "autoReconnect: recovery failed for " + _device_mac + ": " +
                                failure_text(std::current_exception()));
    }
    _end_session_restore_unless_due(ready_seen);
    _recovering.store(false);
    if (_resume_pending.load()) {
        _schedule_recovery_stuck_check();
    } else {
        _cancel_recovery_stuck_check();
        _recovery_stuck_count.store(0);
    }
    // A Ready reported meanwhile (the link lost and back while this ran) started nothing: the
    // new link is set up now.
    if (_ready_reports.load() != ready_seen && isReady()) _maybe_start_recovery();
}

bool SessionCore::_restore_session(uint64_t ready_seen) {
    _open_session_restore();
    struct End {
        SessionCore& core;
        const uint64_t ready_seen;
        ~End() { core._end_session_restore_unless_due(ready_seen); }
    } const end{*this, ready_seen};
    // The link the steps set up. Once it has ended (lost again: the next Ready restores anew;
    // or disconnected by the application), no further step is sent.
    const uint64_t link = _link_epoch.load();
    const auto link_ended = [&] { return _link_epoch.load() != link; };
    const auto [count, interval] = *_last_init_args.load();
    if (const auto failure = init_again(count, interval)) {
        _log.w(TAG, "autoReconnect: init failed for " + _device_mac);
        _report_error(std::string(kRestoreFailed) + "init: " + *failure);
        return false;
    }
    for (const auto& [key, value] : saved_params()) {
        if (link_ended()) break;
        std::string failure;
        try {
            const auto result = restore_param(key, value);
            const std::string text = result ? *result : "None";
            if (!result || is_error_text(text)) {
                _log.w(TAG, "autoReconnect: restore setParam(" + key + ", " + value + ") failed: " + text);
                failure = result ? text : "no answer within the time limit";
            }
        } catch (...) {
            failure = failure_text(std::current_exception());
            _log.w(TAG, "autoReconnect: restore setParam(" + key + ", " + value + ") error: " + failure);
        }
        if (!failure.empty())
            _report_error(std::string(kRestoreFailed) + "setParam(" + key + ", " + value + "): " + failure);
    }
    if (!_publish_restored(link)) {
        _log.i(TAG, "autoReconnect: the link ended during the restore, the session is not initialised: " + _device_mac);
        return false;
    }
    return true;
}

bool SessionCore::_publish_restored(uint64_t link) {
    std::lock_guard lock(_link_mutex);
    if (_link_epoch.load() != link) return false;
    _publish_inited();
    return true;
}

void SessionCore::_open_session_restore() {
    std::lock_guard lock(_restore_gate_mutex);
    if (!_restore_gate.valid()) _restore_gate = Future<void>::create();
}

void SessionCore::_end_session_restore() {
    Future<void> gate;
    {
        std::lock_guard lock(_restore_gate_mutex);
        gate = std::exchange(_restore_gate, Future<void>());
    }
    if (gate.valid()) gate.set_result();
}

void SessionCore::_end_session_restore_unless_due(uint64_t ready_seen) {
    if (_reinit_pending.load() && (!isReady() || _ready_reports.load() != ready_seen)) return;
    _end_session_restore();
}

asio::awaitable<void> SessionCore::_await_session_restore() {
    Future<void> gate;
    {
        std::lock_guard lock(_restore_gate_mutex);
        gate = _restore_gate;
    }
    if (!gate.valid() || gate.done()) co_return;
    // At most half the start's own limit: the rest is for the start's answer.
    try {
        co_await await_future(gate, _options.timing.bridge_limit / 2);
    } catch (const TimeoutError&) {
        _log.w(TAG, "start waited for the restore after reconnect in vain: " + _device_mac);
    }
}

}  // namespace sensor::device_session
