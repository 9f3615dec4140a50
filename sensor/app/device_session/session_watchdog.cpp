// The recovery watchdog and the forced link drop.
#include "sensor/app/device_session/session_core.h"

#include "sensor/base/common_tools/future.h"

namespace sensor::device_session {

void SessionCore::_schedule_recovery_stuck_check() {
    // A weak reference, so an armed timer does not keep the session alive.
    std::weak_ptr<SessionCore> weak = weak_from_this();
    _recovery_stuck_timer.arm(_options.timing.recovery_stuck_check, [weak] {
        if (auto core = weak.lock()) core->_on_recovery_stuck_check();
    });
}

void SessionCore::_cancel_recovery_stuck_check() { _recovery_stuck_timer.disarm(); }

void SessionCore::_on_recovery_stuck_check() {
    try {
        // A start by the application also clears the pending resume, which ends the watch here.
        if (terminated() || !_resume_pending.load()) {
            _recovery_stuck_count.store(0);
            return;
        }
        if (_recovering.load()) {
            _schedule_recovery_stuck_check();  // a recovery is under way: wait, do not count
            return;
        }
        // Neither counts nor arms again while the link is down: the next recovery arms the check
        // if it ends with the stream still pending.
        if (!link_up()) return;
        // fetch_add returns the old value, hence the + 1. With a maximum of 3, checks 1 and 2 arm
        // the timer again and check 3 drops the link.
        const int count = _recovery_stuck_count.fetch_add(1) + 1;
        const int max = _options.timing.recovery_stuck_max;
        _log.w(TAG, "autoReconnect: recovery stuck (" + std::to_string(count) + "/" + std::to_string(max) + ") for " +
                        _device_mac + ": link up but stream not restored");
        if (count < max) {
            _schedule_recovery_stuck_check();
            return;
        }
        // Reset before the drop, so the next link gets the full number of checks.
        _recovery_stuck_count.store(0);
        _force_recovery_link_drop("recovery stuck");
    } catch (...) {
        _log.exception(TAG, "autoReconnect: recovery stuck check failed for " + _device_mac + ": " +
                                failure_text(std::current_exception()));
    }
}

// Also reached from a start that failed while a resume was pending, without waiting for the count.
void SessionCore::_force_recovery_link_drop(std::string_view reason) {
    if (!link_up()) return;
    _log.w(TAG, "autoReconnect: force link drop (" + std::string(reason) + ") for " + _device_mac);
    // The worker drops the link as half-dead and reconnects; the next Ready retries.
    send_fire_and_forget("force_link_drop");
}

}  // namespace sensor::device_session
