/*
 * Provides delayed calls in two forms: real timers on the event loop, and a list of entries under
 * a virtual clock that moves only in advance(). Either way call_later returns a handle whose
 * cancel() or destruction calls the action off, so the caller must keep it for as long as the call
 * is wanted. A manual call is cancelled by emptying the action it shares with its entry; the entry
 * itself stays listed until advance() reaches it. One mutex guards the clock, the list and the
 * actions.
 */
#include "ble/hci/acl/scheduler.h"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <mutex>

#include "sensor/base/common_tools/event_loop.h"

namespace ble::hci {

namespace {

class TimerCall : public DelayedCall {
public:
    explicit TimerCall(std::shared_ptr<asio::steady_timer> timer) : _timer(std::move(timer)) {}
    ~TimerCall() override { cancel(); }
    void cancel() override {
        if (_timer) _timer->cancel();
        // Dropping the pointer makes a second cancel, such as the destructor's, do nothing.
        _timer.reset();
    }

private:
    std::shared_ptr<asio::steady_timer> _timer;
};

class LoopScheduler : public Scheduler {
public:
    explicit LoopScheduler(std::shared_ptr<sensor::EventLoop> loop) : _loop(std::move(loop)) {}
    std::unique_ptr<DelayedCall> call_later(std::chrono::nanoseconds delay, std::function<void()> action) override {
        auto timer = std::make_shared<asio::steady_timer>(_loop->context(), delay);
        // The handler holds the timer too, so it outlives a handle that is destroyed first. A
        // cancelled wait still completes, but with an error, and skips the action.
        timer->async_wait([timer, action = std::move(action)](const std::error_code& ec) {
            if (!ec) action();
        });
        return std::make_unique<TimerCall>(timer);
    }

private:
    std::shared_ptr<sensor::EventLoop> _loop;
};

// Both pointers are weak: the handle keeps neither the scheduler nor the action alive, and an
// expired action means that its entry has already been taken off the list.
class ManualCall : public DelayedCall {
public:
    ManualCall(std::weak_ptr<ManualScheduler::State> state, std::weak_ptr<std::function<void()>> action)
        : _state(std::move(state)), _action(std::move(action)) {}
    ~ManualCall() override { cancel(); }
    void cancel() override;

private:
    std::weak_ptr<ManualScheduler::State> _state;
    std::weak_ptr<std::function<void()>> _action;
};

}  // namespace

std::shared_ptr<Scheduler> loop_scheduler(std::shared_ptr<sensor::EventLoop> loop) {
    return std::make_shared<LoopScheduler>(std::move(loop));
}

struct ManualScheduler::State {
    struct Entry {
        std::chrono::nanoseconds due;
        std::shared_ptr<std::function<void()>> action;  // emptied when cancelled or run
    };
    std::mutex mutex;
    std::chrono::nanoseconds now{0};
    std::vector<Entry> entries;
};

namespace {
void ManualCall::cancel() {
    auto action = _action.lock();
    if (!action) return;
    auto state = _state.lock();
    if (!state) {
        *action = nullptr;
        return;
    }
    // advance() may be moving this same function out on another thread.
    std::lock_guard lock(state->mutex);
    *action = nullptr;
}
}  // namespace

ManualScheduler::ManualScheduler() : _state(std::make_shared<State>()) {}

std::unique_ptr<DelayedCall> ManualScheduler::call_later(std::chrono::nanoseconds delay, std::function<void()> action) {
    auto shared = std::make_shared<std::function<void()>>(std::move(action));
    {
        std::lock_guard lock(_state->mutex);
        // Stored as a point on the virtual clock: a delay of 30 s asked for at 5 s is due at 35 s.
        _state->entries.push_back({_state->now + delay, shared});
    }
    return std::make_unique<ManualCall>(_state, shared);
}

// With calls due at 10 and 25, advance(20) from 0 runs the first at 10, leaves the second and
// stops the clock at 20. A call that an action schedules within the span runs in the same advance.
void ManualScheduler::advance(std::chrono::nanoseconds by) {
    std::unique_lock lock(_state->mutex);
    const auto until = _state->now + by;
    auto& entries = _state->entries;
    for (;;) {
        // Searched afresh each round, as actions may change the list. Among equal times the first
        // entry wins, so they run in the order they were scheduled.
        auto next = std::min_element(entries.begin(), entries.end(),
                                     [](const State::Entry& a, const State::Entry& b) { return a.due < b.due; });
        if (next == entries.end() || next->due > until) break;
        _state->now = next->due;
        auto action = std::move(*next->action);
        *next->action = nullptr;
        // Erased before unlocking, since a call_later from the action may grow the vector and
        // invalidate next.
        entries.erase(next);
        // Run unlocked: an action may schedule or cancel.
        lock.unlock();
        if (action) action();
        lock.lock();
    }
    _state->now = until;
}

size_t ManualScheduler::pending() const {
    std::lock_guard lock(_state->mutex);
    // Cancelled entries may still be in the list, so only those with an action count.
    return std::count_if(_state->entries.begin(), _state->entries.end(),
                         [](const State::Entry& e) { return static_cast<bool>(*e.action); });
}

}  // namespace ble::hci
