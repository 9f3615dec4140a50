#pragma once
// The waits of a running replay that depend on its control record and group clock:
// the pause wait before every record, the pacing gap of a single replay and the
// group-clock wait of a paced grouped replay.
#include <cstdint>
#include <functional>
#include <optional>

#include <asio/awaitable.hpp>

#include "sensor/worker/radio_worker/radio_worker.h"

namespace sensor {

struct ReplayWaitClock {
    std::function<double()> now;                               // monotonic seconds
    std::function<asio::awaitable<void>(double seconds)> sleep;
    std::function<bool()> should_exit;                         // the worker is shutting down
    double slice = 0.1;
};

// The pacing gap before a data record of a single replay: the time since the previous
// data record, capped; none for the first record or a timestamp that does not move on.
double replay_gap_seconds(std::optional<uint64_t> last_ts, uint64_t ts, double cap);

// Waits `seconds` of unpaused time: while paused the remaining time stays frozen; stop
// and worker exit end the wait at once.
asio::awaitable<void> replay_pace_sleep(const ReplayWaitClock& clock, double seconds, const ReplayControl& ctrl);

// Holds while the replay (or its group) is paused; stop and exit end the hold.
asio::awaitable<void> replay_pause_wait(const ReplayWaitClock& clock, const ReplayControl& ctrl,
                                        const ReplayGroupClock* group);

// Monotonic time at which a record stamped `ts_ms` is due on the group clock.
double replay_group_due(const ReplayGroupClock& group, uint64_t ts_ms);

// Waits until the record stamped `ts_ms` is due on the group clock, holding while the
// group or the member is paused; stop and exit end the wait at once. While every running
// member of the group waits, a stretch longer than the group's `max_idle_seconds` since
// its latest record came due is cut to that.
asio::awaitable<void> replay_group_wait(const ReplayWaitClock& clock, const ReplayControl& ctrl,
                                        ReplayGroupClock& group, uint64_t ts_ms);

}  // namespace sensor
