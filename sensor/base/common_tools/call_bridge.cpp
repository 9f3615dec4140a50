#include "sensor/base/common_tools/call_bridge.h"

#include "kelvana/trace_log.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace sensor::common_tools {

// Keeps every submitted operation's future until it completes.
struct CallBridge::RunningTasks {
    std::mutex mutex;
    std::unordered_map<const void*, FutureHandle> futures;
};

namespace {
// The operation of a blocking call would only start after the call gave up waiting.
class SameThreadError : public std::runtime_error {
public:
    SameThreadError() : std::runtime_error("blocking call made on the thread of the loop that would run it") {}
};

asio::awaitable<void> fail_not_an_operation() {
    throw NotAnOperationError();
    co_return;
}
}  // namespace

CallBridge::CallBridge() : CallBridge(Timings{}) {}

CallBridge::CallBridge(Timings timings, std::atomic<bool>* terminated, Reporter reporter, std::string thread_name)
    : _timings(timings),
      _terminated_flag(terminated),
      _reporter(std::move(reporter)),
      _thread_name(std::move(thread_name)),
      _running_tasks(std::make_shared<RunningTasks>()) {}

CallBridge::~CallBridge() {
    std::shared_ptr<EventLoop> loop;
    DaemonThread thread;
    {
        std::lock_guard lock(_mutex);
        if (!_needCloseRunloop || !_runloop) return;
        loop = _runloop;
        thread = _event_thread;
    }
    loop->close();
    loop->cancel_all_tasks();
    loop->stop();
    thread.join_for(_timings.terminate_join);
}

void CallBridge::report(Level level, std::string_view msg) const {
    if (_reporter) return _reporter(level, TAG, msg);
    if (level == Level::exception) TraceLog::exception(TAG, msg);
    else TraceLog::e(TAG, msg);
}

void CallBridge::checkRunLoop() {
    std::lock_guard lock(_mutex);
    if (_runloop && _runloop->is_running()) return;
    std::shared_ptr<EventLoop> previous = _runloop;
    const bool previous_owned = _needCloseRunloop;
    if (auto current = EventLoop::current(); current && current->is_running()) {
        // The application's loop: it stays the application's, so Terminate leaves it alone.
        _runloop = std::move(current);
        _needCloseRunloop = false;
    } else {
        auto loop = EventLoop::create(_thread_name);
        DaemonThread thread = start_loop_thread(loop, _thread_name);  // a failure reaches the caller
        // Until its thread runs it, the new loop would not count as running and a
        // concurrent first call would start a second one.
        loop->wait_until_running(_timings.loop_start);
        _runloop = std::move(loop);
        _event_thread = std::move(thread);
        _needCloseRunloop = true;
        ++_own_loops_started;
    }
    // A stopped loop of our own is done with: late submissions to it fail at once.
    if (previous && previous_owned && previous != _runloop) previous->close();
}

std::shared_ptr<EventLoop> CallBridge::target(std::shared_ptr<EventLoop> runloop) const {
    if (runloop) return runloop;
    std::lock_guard lock(_mutex);
    return _runloop;
}

void CallBridge::track(FutureHandle future) {
    auto tasks = _running_tasks;
    const void* key = future.identity();
    {
        std::lock_guard lock(tasks->mutex);
        tasks->futures.emplace(key, future);
    }
    future.add_done_callback([tasks, key] {
        std::lock_guard lock(tasks->mutex);
        tasks->futures.erase(key);
    });
}

bool CallBridge::sync_call_erased(asio::awaitable<void> op, std::chrono::nanoseconds timeout,
                                  std::shared_ptr<EventLoop> runloop) {
    checkRunLoop();
    try {
        auto loop = target(std::move(runloop));
        if (loop->in_loop_thread()) throw SameThreadError();
        if (!op.valid()) op = fail_not_an_operation();
        Future<void> future = loop->spawn(with_timeout(std::move(op), timeout));
        track(future);
        future.get(timeout);
        return true;
    } catch (...) {
        report(Level::error, "sync_call failed: " + failure_text(std::current_exception()));
        return false;
    }
}

asio::awaitable<bool> CallBridge::async_call_erased(asio::awaitable<void> op, std::chrono::nanoseconds timeout,
                                                    std::shared_ptr<EventLoop> runloop) {
    checkRunLoop();
    Future<void> task;
    try {
        auto loop = target(std::move(runloop));
        if (!op.valid()) op = fail_not_an_operation();  // reported as the operation's failure
        task = loop->spawn(with_timeout(std::move(op), timeout));
        track(task);
    } catch (...) {
        report(Level::error, "async_call failed: " + failure_text(std::current_exception()));
        if (!task.valid()) co_return false;
    }

    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!_terminated_flag->load() && !task.done()) {
        pause.expires_after(_timings.check_period);
        co_await pause.async_wait(asio::use_awaitable);  // the caller's cancellation ends the wait here
    }
    // Terminated while the operation still runs: give up at once and let it finish on
    // its loop (waiting here could block the very loop that runs it).
    if (!task.done() || task.cancelled()) co_return false;
    if (auto error = task.exception()) {
        report(Level::error, "async_call result failed: " + failure_text(error));
        co_return false;
    }
    co_return true;
}

void CallBridge::async_exec_erased(asio::awaitable<void> op, std::shared_ptr<EventLoop> runloop) {
    checkRunLoop();
    try {
        auto loop = target(std::move(runloop));
        track(loop->spawn(std::move(op)));
    } catch (...) {
        report(Level::error, "async_exec failed: " + failure_text(std::current_exception()));
    }
}

void CallBridge::Terminate() {
    _terminated_flag->store(true);
    std::shared_ptr<EventLoop> loop;
    DaemonThread thread;
    {
        std::lock_guard lock(_mutex);
        if (!_needCloseRunloop || !_runloop) return;
        loop = _runloop;
        thread = _event_thread;
    }
    try {
        if (loop->is_running()) {
            loop->cancel_all_tasks();
            std::this_thread::sleep_for(_timings.terminate_grace);
            loop->stop();
        }
        if (thread.is_alive()) thread.join_for(_timings.terminate_join);
    } catch (...) {
        report(Level::exception, "Error during terminate");
    }
}

std::shared_ptr<EventLoop> CallBridge::runloop() const {
    std::lock_guard lock(_mutex);
    return _runloop;
}

bool CallBridge::owns_runloop() const {
    std::lock_guard lock(_mutex);
    return _needCloseRunloop;
}

DaemonThread CallBridge::event_thread() const {
    std::lock_guard lock(_mutex);
    return _event_thread;
}

size_t CallBridge::own_loops_started() const {
    std::lock_guard lock(_mutex);
    return _own_loops_started;
}

size_t CallBridge::running_task_count() const {
    std::lock_guard lock(_running_tasks->mutex);
    return _running_tasks->futures.size();
}

CallBridge& shared_bridge() {
    static auto* bridge = new CallBridge();  // never destroyed: late threads may still call in
    return *bridge;
}

void checkRunLoop() { shared_bridge().checkRunLoop(); }

void Terminate() { shared_bridge().Terminate(); }

}  // namespace sensor::common_tools
