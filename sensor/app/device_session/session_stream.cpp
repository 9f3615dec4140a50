// Starting and stopping the data stream.
#include "sensor/app/device_session/session_core.h"

#include "sensor/app/device_session/session_answers.h"

namespace sensor::device_session {

std::optional<bool> SessionCore::startDataNotification() {
    _log.d(TAG, "startDataNotification called: " + _device_mac);
    return run_guarded(_is_starting, false, "startDataNotification failed", _startDataNotification(),
                       _options.timing.bridge_limit);
}

std::future<std::optional<bool>> SessionCore::asyncStartDataNotification() {
    _log.d(TAG, "asyncStartDataNotification called: " + _device_mac);
    return run_guarded_async(_is_starting, false, "asyncStartDataNotification failed", _startDataNotification(),
                             _options.timing.bridge_limit);
}

std::optional<bool> SessionCore::stopDataNotification() {
    _log.d(TAG, "stopDataNotification called: " + _device_mac);
    return run_guarded(_is_starting, false, "stopDataNotification failed", _stopDataNotification(),
                       _options.timing.bridge_limit);
}

std::future<std::optional<bool>> SessionCore::asyncStopDataNotification() {
    _log.d(TAG, "asyncStopDataNotification called: " + _device_mac);
    return run_guarded_async(_is_starting, false, "asyncStopDataNotification failed", _stopDataNotification(),
                             _options.timing.bridge_limit);
}

namespace {
// A start the worker has not answered may still happen there after the caller was told it
// did not (no answer within the limit, or the call given up by the bridge): unless disarmed,
// it sends a stop as it goes, so the device ends as the caller was told. Ordered behind the
// start in the worker, the stop also catches a start that comes late.
class UnansweredStartStop {
public:
    UnansweredStartStop(SessionCore& session, bool armed) : _session(session), _armed(armed) {}
    UnansweredStartStop(const UnansweredStartStop&) = delete;
    UnansweredStartStop& operator=(const UnansweredStartStop&) = delete;
    ~UnansweredStartStop() {
        if (!_armed) return;
        try {
            _session.send_fire_and_forget("stop_notification");
        } catch (...) {
            TraceLog::exception(TAG, "stopping an unanswered start failed");
        }
    }
    void disarm() { _armed = false; }

private:
    SessionCore& _session;
    bool _armed;
};
}  // namespace

asio::awaitable<bool> SessionCore::_startDataNotification() {
    if (isReady()) co_await _await_session_restore();
    if (!isReady() || !_has_inited.load()) co_return false;
    // A stream that already runs is left alone whatever this start's fate.
    UnansweredStartStop unanswered(*this, !_is_data_transfering.load());
    StartHold hold(*this);
    QueueMessage cmd = QueueMessage::object();
    cmd["type"] = "start_notification";
    const QueueMessage answer = co_await _send_cmd_async(std::move(cmd), _options.timing.command_wait);
    if (!answer.empty()) unanswered.disarm();
    const bool ok = answer_success(answer);
    if (ok) {
        _apply_start_notification_success();
    } else if (_resume_pending.load()) {
        unanswered.disarm();  // the link drop ends the stream anyway
        _force_recovery_link_drop("startDataNotification failed during recovery");
    }
    co_return ok;
}

asio::awaitable<bool> SessionCore::_stopDataNotification() {
    _note_stop_requested();
    if (!isReady() || !_has_inited.load()) co_return false;
    QueueMessage cmd = QueueMessage::object();
    cmd["type"] = "stop_notification";
    const QueueMessage answer = co_await _send_cmd_async(std::move(cmd), _options.timing.command_wait);
    const bool ok = answer_success(answer);
    if (ok) _apply_stop_notification_success(stream_end_number(answer));
    co_return ok;
}

// What the previous stream routed and the data thread has not reached yet stays queued: it
// reaches the application first (the data thread runs in order), then the new stream's.
void SessionCore::_apply_start_notification_success() {
    _data_callback_epoch.fetch_add(1);  // a replay's flag tells a start meanwhile by it
    _stop_requested.store(false);       // before the flag: a loss that finds it on restarts the stream
    _set_data_transfering(true);
    _release_start_hold();         // the new stream's first batches, ahead of later ones
    _resume_pending.store(false);  // a restore counts as done only once the stream runs
}

// The stream's data routed before the stop (while the flag was on) still reach the
// application when the data thread gets to them, also after a next start: a slow callback
// must not lose the stream queued behind it (a short first stream entirely). What of it is
// routed after the answer (read after it) goes the same way, up to the mark the answer names,
// and the stream's "off" is reported behind it.
void SessionCore::_apply_stop_notification_success(std::optional<uint64_t> stream_end) {
    _set_data_transfering(false, stream_end);
}

}  // namespace sensor::device_session
