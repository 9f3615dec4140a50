#pragma once
// Delayed calls on the host's loop, behind an interface so tests can run the clock by hand.
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace sensor {
class EventLoop;
}

namespace ble::hci {

// Cancels its call when cancelled or destroyed; cancelling after it ran does nothing.
class DelayedCall {
public:
    virtual ~DelayedCall() = default;
    virtual void cancel() = 0;
};

class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual std::unique_ptr<DelayedCall> call_later(std::chrono::nanoseconds delay, std::function<void()> action) = 0;
};

// Timers of the loop: the actions run on it.
std::shared_ptr<Scheduler> loop_scheduler(std::shared_ptr<sensor::EventLoop> loop);

// A clock moved by advance(), which runs every action that has come due, in time order,
// on the calling thread (in tests: the host's loop). Safe from any thread: a test looks at
// pending() while the host's loop schedules and cancels.
class ManualScheduler : public Scheduler {
public:
    ManualScheduler();
    std::unique_ptr<DelayedCall> call_later(std::chrono::nanoseconds delay, std::function<void()> action) override;
    void advance(std::chrono::nanoseconds by);
    size_t pending() const;

    struct State;

private:
    std::shared_ptr<State> _state;  // shared with the calls it handed out, for their cancel
};

}  // namespace ble::hci
