/*
 * Waits out a delay on a thread per arming, then runs the action there or posts it to an event
 * loop. Each arming is a shot shared by the timer and its thread, so either may let go first. One
 * atomic change away from kPending decides between running and cancelling; the stop request only
 * ends the wait early. The timer's mutex guards which shot is the latest, not the shot's progress.
 */
#include "sensor/base/common_tools/one_shot_timer.h"

#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/future.h"
#include "kelvana/trace_log.h"

#include <atomic>

namespace sensor {

namespace {
constexpr std::string_view TIMER_TAG = "OneShotTimer";
enum ShotState : int { kPending = 0, kBegun = 1, kCancelled = 2 };
}  // namespace

// The mutex and condition variable are local because nobody signals this wait except the stop
// token. A stop that coincides with the deadline still gives false.
bool SteadyTimerClock::wait_until(time_point deadline, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // The predicate never holds: the wait ends at the deadline or at the stop request.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

std::shared_ptr<TimerClock> SteadyTimerClock::instance() {
    static const auto clock = std::make_shared<SteadyTimerClock>();
    return clock;
}

TimerClock::time_point ManualTimerClock::now() const {
    std::lock_guard lock(_mutex);
    return _now;
}

bool ManualTimerClock::wait_until(time_point deadline, std::stop_token stop) {
    std::unique_lock lock(_mutex);
    ++_waiters;
    // The predicate's value is returned, so a deadline already reached gives true even if a stop
    // was requested too.
    const bool reached = _cv.wait(lock, stop, [&] { return _now >= deadline; });
    --_waiters;
    return reached;
}

void ManualTimerClock::advance(std::chrono::nanoseconds by) {
    {
        // Time moves under the mutex; otherwise a waiter could test the old time, miss the
        // notification and sleep on.
        std::lock_guard lock(_mutex);
        _now += by;
    }
    _cv.notify_all();
}

int ManualTimerClock::waiters() const {
    std::lock_guard lock(_mutex);
    return _waiters;
}

struct OneShotTimer::Shot {
    TimerClock::time_point deadline;
    std::function<void()> action;  // touched by one party at a time: the waiting thread, then the firing
    std::stop_source stop;
    std::atomic<int> state{kPending};

    // Runs the action unless the shot was disarmed first; then lets go of it.
    void fire() {
        int expected = kPending;
        // Races with the same exchange in disarm and arm: whoever leaves kPending first wins, so a
        // cancelled action cannot start later.
        if (state.compare_exchange_strong(expected, kBegun)) {
            try {
                action();
            } catch (...) {
                if (!is_cancellation(std::current_exception())) TraceLog::exception(TIMER_TAG, "Timer action failed");
            }
        }
        // The timer may hold a fired shot until the next arm or disarm; clearing the action frees
        // its captures now.
        action = nullptr;
    }
};

OneShotTimer::OneShotTimer() : OneShotTimer(Options{}) {}

OneShotTimer::OneShotTimer(Options options)
    : _thread_name(std::move(options.thread_name)),
      _clock(options.clock ? std::move(options.clock) : SteadyTimerClock::instance()),
      _loop(std::move(options.loop)) {}

OneShotTimer::~OneShotTimer() { disarm(); }

void OneShotTimer::arm(std::chrono::nanoseconds delay, std::function<void()> action) {
    auto shot = std::make_shared<Shot>();
    shot->deadline = _clock->now() + delay;
    shot->action = std::move(action);
    std::shared_ptr<Shot> previous;
    {
        std::lock_guard lock(_mutex);
        previous = std::exchange(_shot, shot);
        launch(shot);
    }
    // Done outside the lock, as request_stop runs stop callbacks on this thread. If the previous
    // action has begun, the exchange fails and it runs on.
    if (previous) {
        int expected = kPending;
        previous->state.compare_exchange_strong(expected, kCancelled);
        previous->stop.request_stop();
    }
}

void OneShotTimer::launch(const std::shared_ptr<Shot>& shot) {
    // Captures copies and never the timer itself, which may be destroyed while this thread still
    // waits.
    DaemonThread(_thread_name, [shot, clock = _clock, loop = _loop] {
        if (!clock->wait_until(shot->deadline, shot->stop.get_token())) {
            shot->action = nullptr;
            return;
        }
        if (!loop) return shot->fire();
        if (!loop->try_post([shot] { shot->fire(); })) {
            TraceLog::e(TIMER_TAG, "Timer loop closed, action dropped");
            shot->action = nullptr;
        }
    });
}

bool OneShotTimer::disarm() {
    std::shared_ptr<Shot> shot;
    {
        std::lock_guard lock(_mutex);
        shot = std::exchange(_shot, nullptr);
    }
    if (!shot) return false;
    int expected = kPending;
    const bool cancelled = shot->state.compare_exchange_strong(expected, kCancelled);
    shot->stop.request_stop();
    return cancelled;
}

bool OneShotTimer::armed() const {
    std::lock_guard lock(_mutex);
    // A shot stays in _shot after it has begun, so the pointer alone does not mean pending.
    return _shot && _shot->state.load() == kPending;
}

}  // namespace sensor
