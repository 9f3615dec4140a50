/*
 * Times a replay in short sleeps, so that a stop, a pause or a moved group start is noticed within
 * about one slice. A single replay sleeps for the gap between timestamps, while a grouped one
 * waits for a due time on a shared clock. The waits return normally on a stop, so the caller has
 * to check for it.
 */
#include "sensor/worker_replay/replay_waits.h"

#include <algorithm>

namespace sensor {
namespace {
bool must_leave(const ReplayWaitClock& clock, const ReplayControl& ctrl) { return clock.should_exit() || ctrl.stop; }
}  // namespace

// Milliseconds in, seconds out: from 1000 to 3500 is 2.5, or 2.0 with a cap of 2. Equal or
// backward timestamps give 0, which also keeps the unsigned subtraction from wrapping.
double replay_gap_seconds(std::optional<uint64_t> last_ts, uint64_t ts, double cap) {
    if (!last_ts || ts <= *last_ts) return 0.0;
    return std::min(static_cast<double>(ts - *last_ts) / 1000.0, cap);
}

asio::awaitable<void> replay_pace_sleep(const ReplayWaitClock& clock, double seconds, const ReplayControl& ctrl) {
    double remaining = seconds;
    while (remaining > 0) {
        if (must_leave(clock, ctrl)) co_return;
        if (ctrl.paused) {
            // Time spent paused is not taken off the remainder.
            co_await clock.sleep(clock.slice);
            continue;
        }
        const double step = std::min(clock.slice, remaining);
        co_await clock.sleep(step);
        remaining -= step;
    }
}

asio::awaitable<void> replay_pause_wait(const ReplayWaitClock& clock, const ReplayControl& ctrl,
                                        const ReplayGroupClock* group) {
    while (ctrl.paused || (group && group->paused)) {
        if (must_leave(clock, ctrl)) co_return;
        co_await clock.sleep(clock.slice);
    }
}

// With start_wall 50 and origin 1000, timestamp 3500 is due at 52.5.
double replay_group_due(const ReplayGroupClock& group, uint64_t ts_ms) {
    return group.start_wall + (static_cast<double>(ts_ms) - group.origin_ts_ms) / 1000.0;
}

asio::awaitable<void> replay_group_wait(const ReplayWaitClock& clock, const ReplayControl& ctrl,
                                        const ReplayGroupClock& group, uint64_t ts_ms) {
    for (;;) {
        if (must_leave(clock, ctrl)) co_return;
        if (ctrl.paused || group.paused) {
            co_await clock.sleep(clock.slice);
            continue;
        }
        // Read afresh every time: a resume moves the group's start.
        const double remaining = replay_group_due(group, ts_ms) - clock.now();
        if (remaining <= 0) co_return;
        co_await clock.sleep(std::min(remaining, clock.slice));
    }
}

}  // namespace sensor
