#pragma once
// A one-shot timer: arm it with a delay and an action; the action runs once when the delay
// has passed, unless the timer is disarmed (or armed again) first. Each arming waits on a
// thread of its own and runs the action there, or hands it to a given event loop. The
// clock is injectable, so tests move time by hand instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace sensor {

class EventLoop;

// The time base of a timer, and a wait on it that a stop request ends early.
class TimerClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~TimerClock() = default;
    virtual time_point now() const = 0;
    // Blocks until now() has reached `deadline` (true) or `stop` is requested (false).
    virtual bool wait_until(time_point deadline, std::stop_token stop) = 0;
};

// The steady clock of the machine.
class SteadyTimerClock final : public TimerClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    bool wait_until(time_point deadline, std::stop_token stop) override;
    static std::shared_ptr<TimerClock> instance();
};

// A clock that moves only when told to; waiters whose deadline is reached wake up.
class ManualTimerClock final : public TimerClock {
public:
    time_point now() const override;
    bool wait_until(time_point deadline, std::stop_token stop) override;
    void advance(std::chrono::nanoseconds by);
    // Threads blocked in wait_until right now.
    int waiters() const;

private:
    mutable std::mutex _mutex;
    std::condition_variable_any _cv;
    time_point _now{};
    int _waiters = 0;
};

class OneShotTimer {
public:
    struct Options {
        std::string thread_name = "OneShotTimer";
        std::shared_ptr<TimerClock> clock;  // the steady clock when null
        // The loop that runs the action; the timer's own thread when null.
        std::shared_ptr<EventLoop> loop;
    };

    OneShotTimer();
    explicit OneShotTimer(Options options);
    // Disarms; an action already running is not waited for.
    ~OneShotTimer();
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    // Runs `action` once after `delay`. An armed action is disarmed first: at most one is
    // ever pending. The delay is counted from this call.
    void arm(std::chrono::nanoseconds delay, std::function<void()> action);
    // Cancels the pending action. True when one was pending; an action that has already
    // begun is not stopped (false).
    bool disarm();
    // True while an action is pending (armed, not yet begun, not disarmed).
    bool armed() const;

    const std::shared_ptr<TimerClock>& clock() const { return _clock; }

private:
    struct Shot;
    void launch(const std::shared_ptr<Shot>& shot);

    const std::string _thread_name;
    const std::shared_ptr<TimerClock> _clock;
    const std::shared_ptr<EventLoop> _loop;
    mutable std::mutex _mutex;
    std::shared_ptr<Shot> _shot;  // the latest arming
};

}  // namespace sensor
