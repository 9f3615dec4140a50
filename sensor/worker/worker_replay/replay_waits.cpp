#include "sensor/worker/worker_replay/replay_waits.h"

#include <algorithm>

namespace sensor {
namespace {
bool must_leave(const ReplayWaitClock& clock, const ReplayControl& ctrl) { return clock.should_exit() || ctrl.stop; }
}  // namespace

double replay_gap_seconds(std::optional<uint64_t> last_ts, uint64_t ts, double cap) {
    if (!last_ts || ts <= *last_ts) return 0.0;
    return std::min(static_cast<double>(ts - *last_ts) / 1000.0, cap);
}

asio::awaitable<void> replay_pace_sleep(const ReplayWaitClock& clock, double seconds, const ReplayControl& ctrl) {
    double remaining = seconds;
    while (remaining > 0) {
        if (must_leave(clock, ctrl)) co_return;
        if (ctrl.paused) {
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

double replay_group_due(const ReplayGroupClock& group, uint64_t ts_ms) {
    return group.start_wall + (static_cast<double>(ts_ms) - group.origin_ts_ms) / 1000.0;
}

namespace {

// The record a member waits for, listed in its group for as long as the wait lasts
// (a cancelled wait included).
class WaitingRecord {
public:
    WaitingRecord(ReplayGroupClock& group, uint64_t ts_ms) : _group(group), _at(group.waiting_ts.insert(ts_ms)) {}
    ~WaitingRecord() { _group.waiting_ts.erase(_at); }
    WaitingRecord(const WaitingRecord&) = delete;
    WaitingRecord& operator=(const WaitingRecord&) = delete;

private:
    ReplayGroupClock& _group;
    std::multiset<uint64_t>::iterator _at;
};

// While every running member waits, nothing plays: the earliest record they wait for is
// brought forward to the cap after the group's latest one. Every due time moves alike, so
// the members keep their offsets to each other; a capture whose clock jumps (a stamp of 0,
// a record decades ahead, files recorded hours apart) no longer stalls the whole group.
void cut_idle_stretch(ReplayGroupClock& group) {
    if (group.waiting_ts.empty() || group.waiting_ts.size() < group.members_running) return;
    const double idle_from = group.latest_due_wall.value_or(group.start_wall);
    const double idle = replay_group_due(group, *group.waiting_ts.begin()) - idle_from;
    if (idle <= group.max_idle_seconds) return;
    group.latest_due_wall = idle_from;  // the group's start stays where it was before the cut
    group.start_wall -= idle - group.max_idle_seconds;
}

}  // namespace

asio::awaitable<void> replay_group_wait(const ReplayWaitClock& clock, const ReplayControl& ctrl,
                                        ReplayGroupClock& group, uint64_t ts_ms) {
    const WaitingRecord waiting(group, ts_ms);
    for (;;) {
        if (must_leave(clock, ctrl)) co_return;
        if (ctrl.paused || group.paused) {
            co_await clock.sleep(clock.slice);
            continue;
        }
        cut_idle_stretch(group);
        // Read afresh every time: a resume or a cut moves the group's start.
        const double now = clock.now();
        const double remaining = replay_group_due(group, ts_ms) - now;
        if (remaining <= 0) {
            group.latest_due_wall = std::max(group.latest_due_wall.value_or(now), now);
            co_return;
        }
        co_await clock.sleep(std::min(remaining, clock.slice));
    }
}

}  // namespace sensor
