// Delivery of the application's callbacks on the session's pools, and the question
// asked through onAutoReconnect.
#include "sensor/app/device_session/session_core.h"

#include <condition_variable>

#include "sensor/base/common_tools/future.h"
#include "sensor/base/utf8_text/peer_text.h"

namespace sensor::device_session {

// The queued task holds `session` and `core` strongly, so both outlive the call even if the
// application drops its last reference meanwhile. An exception from `call` ends inside the task
// and one from the submit ends here, so neither reaches the caller.
void SessionCore::_submit_callback(std::function<void(DeviceSession&)> call, ThreadPool& pool, std::string error_msg) {
    auto session = owner();
    if (!session) return;  // being reclaimed: nobody can receive it
    try {
        pool.submit([session, core = shared_from_this(), call = std::move(call), error_msg = std::move(error_msg)] {
            try {
                call(*session);
            } catch (...) {
                if (!error_msg.empty()) core->_log.e(TAG, error_msg + ": " + failure_text(std::current_exception()));
            }
        });
    } catch (...) {
        _log.e(TAG, "Error occurred while submitting callback: " + failure_text(std::current_exception()));
    }
}

// Copy on write: a reader keeps the list it loaded while an edited copy replaces it whole. Load,
// edit and store are separate steps, so without _taps_mutex two concurrent edits could lose one.
// An emptied list is stored as null.
void SessionCore::_edit_taps(const std::function<void(SessionTaps&)>& edit) {
    auto taps = std::make_shared<SessionTaps>();
    if (auto current = _taps.load()) *taps = *current;
    edit(*taps);
    _taps.store(taps->empty() ? nullptr : std::shared_ptr<const SessionTaps>(std::move(taps)));
}

void SessionCore::add_tap(std::shared_ptr<SessionTap> tap) {
    if (!tap) return;
    std::lock_guard lock(_taps_mutex);
    _edit_taps([&](SessionTaps& taps) { taps.push_back(std::move(tap)); });
}

// Matched by address alone; a pointer that is not in the list changes nothing.
void SessionCore::remove_tap(const SessionTap* tap) {
    std::lock_guard lock(_taps_mutex);
    _edit_taps([&](SessionTaps& taps) { std::erase_if(taps, [&](const auto& t) { return t.get() == tap; }); });
}

void SessionCore::set_sample_buffer_seconds(double seconds) {
    // Under the taps' lock: concurrent calls leave the buffer a tap exactly when it is on.
    std::lock_guard lock(_taps_mutex);
    _sample_buffer->set_seconds(seconds);
    // Erased first and put back in front only when on, so a change from 5 to 10 seconds does not
    // list the buffer twice.
    _edit_taps([&](SessionTaps& taps) {
        std::erase(taps, _sample_buffer);
        if (_sample_buffer->enabled()) taps.insert(taps.begin(), _sample_buffer);
    });
}

void SessionCore::_report_error(const std::string& text) {
    // Reasons may quote the device's name (an LSL outlet's, say).
    _log.d(TAG, [&] { return "onErrorCallback triggered: " + _device_mac + " message=" + escape_for_log(text); });
    // The task holds the callback loaded here, so replacing the slot later does not affect an
    // error already queued.
    if (auto cb = _on_error_callback.get())
        _submit_callback([cb, text](DeviceSession& s) { (*cb)(s, text); }, _callback_executor,
                         "Error occurred while processing error message");
}

namespace {
// One question: the first answer recorded is final, from whichever thread gives it.
struct AnswerState {
    std::mutex answer_lock;
    std::condition_variable answered_cv;
    bool answered = false;
    bool handled = false;

    void answer(bool value) {
        {
            std::lock_guard lock(answer_lock);
            if (answered) return;
            handled = value;
            answered = true;
        }
        answered_cv.notify_all();
    }
    std::optional<bool> wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(answer_lock);
        // The predicate covers an answer given before the wait began as well as spurious wake-ups;
        // absent means only that `limit` passed unanswered.
        if (!answered_cv.wait_for(lock, limit, [&] { return answered; })) return std::nullopt;
        return handled;
    }
};
}  // namespace

std::optional<bool> SessionCore::_ask_auto_reconnect_handler(bool restore) {
    const auto handler = _on_auto_reconnect.get();
    auto session = owner();
    if (!handler || !session) return false;

    if (const auto* decide = std::get_if<DeviceSession::AutoReconnectDecision>(handler.get())) {
        try {
            // Runs on the calling thread, and the answer deadline below does not apply to this
            // form.
            return (*decide)(*session, restore);
        } catch (...) {
            _log.e(TAG, "autoReconnect: onAutoReconnect callback failed: " + failure_text(std::current_exception()));
            return false;
        }
    }
    const auto* ask = std::get_if<DeviceSession::AutoReconnectWithAnswer>(handler.get());
    if (!ask) return false;

    // Shared with the answer function, which the application may keep and call after this method
    // has returned.
    auto state = std::make_shared<AnswerState>();
    DeviceSession::AutoReconnectAnswer answer = [state](bool handled) { state->answer(handled); };
    try {
        (*ask)(*session, restore, answer);
    } catch (...) {
        _log.e(TAG, "autoReconnect: onAutoReconnect callback failed: " + failure_text(std::current_exception()));
        // If the callback answered before it threw, that answer stands; otherwise the loop below
        // finds this false at its first wait.
        answer(false);
    }
    // The application's time starts once its callback has returned.
    const auto& clock = _recovery_stuck_timer.clock();
    const auto deadline = clock->now() + _options.timing.auto_reconnect_answer;
    for (;;) {
        if (auto handled = state->wait_for(_options.timing.answer_poll)) return *handled;
        // Looked at only after an unanswered wait, so a recorded answer wins over a cancellation,
        // which is noticed within about one answer_poll.
        if (!_resume_pending.load()) {
            _log.i(TAG, "autoReconnect: recovery cancelled while waiting onAutoReconnect answer for " + _device_mac);
            return std::nullopt;
        }
        if (clock->now() >= deadline) {
            _log.w(TAG, "autoReconnect: onAutoReconnect answer timed out, default recovery for " + _device_mac);
            // No return here: the next wait reads the outcome back, so an application's answer
            // that slipped in just before this one still counts.
            answer(false);
        }
    }
}

}  // namespace sensor::device_session
