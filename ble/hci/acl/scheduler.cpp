#include "ble/hci/acl/scheduler.h"

#include <asio/steady_timer.hpp>

#include <algorithm>

#include "sensor/common_tools/event_loop.h"

namespace ble::hci {

namespace {

class TimerCall : public DelayedCall {
public:
    explicit TimerCall(std::shared_ptr<asio::steady_timer> timer) : _timer(std::move(timer)) {}
    ~TimerCall() override { cancel(); }
    void cancel() override {
        if (_timer) _timer->cancel();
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
        timer->async_wait([timer, action = std::move(action)](const std::error_code& ec) {
            if (!ec) action();
        });
        return std::make_unique<TimerCall>(timer);
    }

private:
    std::shared_ptr<sensor::EventLoop> _loop;
};

class ManualCall : public DelayedCall {
public:
    explicit ManualCall(std::weak_ptr<std::function<void()>> action) : _action(std::move(action)) {}
    ~ManualCall() override { cancel(); }
    void cancel() override {
        if (auto a = _action.lock()) *a = nullptr;
    }

private:
    std::weak_ptr<std::function<void()>> _action;
};

}  // namespace

std::shared_ptr<Scheduler> loop_scheduler(std::shared_ptr<sensor::EventLoop> loop) {
    return std::make_shared<LoopScheduler>(std::move(loop));
}

std::unique_ptr<DelayedCall> ManualScheduler::call_later(std::chrono::nanoseconds delay, std::function<void()> action) {
    auto shared = std::make_shared<std::function<void()>>(std::move(action));
    _entries.push_back({_now + delay, shared});
    return std::make_unique<ManualCall>(shared);
}

void ManualScheduler::advance(std::chrono::nanoseconds by) {
    const auto until = _now + by;
    for (;;) {
        auto next = std::min_element(_entries.begin(), _entries.end(),
                                     [](const Entry& a, const Entry& b) { return a.due < b.due; });
        if (next == _entries.end() || next->due > until) break;
        _now = next->due;
        auto action = std::move(*next->action);
        *next->action = nullptr;
        _entries.erase(next);
        if (action) action();
    }
    _now = until;
}

size_t ManualScheduler::pending() const {
    return std::count_if(_entries.begin(), _entries.end(), [](const Entry& e) { return static_cast<bool>(*e.action); });
}

}  // namespace ble::hci
