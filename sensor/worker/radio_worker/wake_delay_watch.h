#pragma once
// The main loop's watch on itself. The loop sleeps until something wakes it, so the gap
// between two of its passes says nothing about a task holding it with blocking work; how
// late it answers a wake-up does. A wake-up is stamped where it is sent (any thread); the
// first one not yet answered keeps its stamp, and the loop reads the delay when it runs.
#include <functional>
#include <mutex>
#include <optional>

namespace sensor {

class WakeDelayWatch {
public:
    explicit WakeDelayWatch(std::function<double()> clock) : _clock(std::move(clock)) {}

    // Call before ringing the loop's bell, so the stamp is there when the loop wakes.
    void woken() {
        std::lock_guard lock(_mutex);
        if (!_first_unanswered) _first_unanswered = _clock();
    }

    // The loop runs at `now`: the delay since the first unanswered wake-up, if there was one.
    std::optional<double> answered(double now) {
        std::lock_guard lock(_mutex);
        std::optional<double> delay;
        if (_first_unanswered) delay = now - *_first_unanswered;
        _first_unanswered.reset();
        return delay;
    }

private:
    const std::function<double()> _clock;
    std::mutex _mutex;
    std::optional<double> _first_unanswered;
};

}  // namespace sensor
