#include "sensor/base/common_tools/event_loop.h"

#include "kelvana/trace_log.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <vector>

namespace sensor {
namespace {
thread_local EventLoop* t_current_loop = nullptr;
}

struct EventLoop::Task {
    uint64_t id = 0;
    asio::cancellation_signal signal;  // emitted on the loop's thread only
    bool cancel_requested = false;     // touched on the loop's thread only
    FutureHandle future;
};

EventLoop::EventLoop(std::string name) : _name(std::move(name)) {}

std::shared_ptr<EventLoop> EventLoop::create(std::string name) {
    return std::shared_ptr<EventLoop>(new EventLoop(std::move(name)));
}

EventLoop::~EventLoop() {
    std::unordered_map<uint64_t, std::shared_ptr<Task>> tasks;
    {
        std::lock_guard lock(_tasks_mutex);
        tasks.swap(_tasks);
    }
    for (auto& [id, task] : tasks) task->future.set_cancelled();
}

void EventLoop::post(std::function<void()> fn) {
    if (_closed.load()) throw LoopClosedError();
    asio::post(_context, std::move(fn));
}

bool EventLoop::try_post(std::function<void()> fn) noexcept {
    if (_closed.load()) return false;
    try {
        asio::post(_context, std::move(fn));
        return true;
    } catch (...) {
        return false;
    }
}

void EventLoop::stop() {
    asio::post(_context, [this] { _context.stop(); });
}

std::shared_ptr<EventLoop::Task> EventLoop::register_task(FutureHandle future) {
    if (_closed.load()) throw LoopClosedError();
    auto task = std::make_shared<Task>();
    task->future = std::move(future);
    std::lock_guard lock(_tasks_mutex);
    task->id = _next_task_id++;
    _tasks.emplace(task->id, task);
    return task;
}

void EventLoop::set_spawn_hook_for_tests(std::function<void()> hook) {
    std::lock_guard lock(_tasks_mutex);
    _spawn_hook = std::move(hook);
}

void EventLoop::start_task(const std::shared_ptr<Task>& task, asio::awaitable<void> body) {
    std::function<void()> hook;
    {
        std::lock_guard lock(_tasks_mutex);
        hook = _spawn_hook;
    }
    if (hook) hook();
    // The task counts as unfinished from its registration, so cancel_all_tasks may reach it
    // before its coroutine is attached to the task's signal; an emit then would be lost, and
    // from another thread it would race the attaching. So the task is attached on the loop's
    // own thread only, where a cancellation that came first ends it without running it.
    if (in_loop_thread()) return launch(task, std::move(body));
    asio::post(_context, [this, task, body = std::move(body)]() mutable {
        if (task->cancel_requested) return finish_task(task, std::make_exception_ptr(CancelledError()));
        launch(task, std::move(body));
    });
}

void EventLoop::launch(const std::shared_ptr<Task>& task, asio::awaitable<void> body) {
    asio::co_spawn(_context, std::move(body),
                   // Handlers run only while the context runs, so the loop outlives them.
                   asio::bind_cancellation_slot(task->signal.slot(), [this, task](std::exception_ptr error) {
                       finish_task(task, std::move(error));
                   }));
}

void EventLoop::finish_task(const std::shared_ptr<Task>& task, std::exception_ptr error) {
    {
        std::lock_guard lock(_tasks_mutex);
        _tasks.erase(task->id);
    }
    if (!error) return;  // the result was stored by the task itself
    // A task ends cancelled by CancelledError, or by an aborted wait after a cancel request.
    bool cancelled = false;
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError&) {
        cancelled = true;
    } catch (...) {
        cancelled = task->cancel_requested && is_cancellation(error);
    }
    if (cancelled) task->future.set_cancelled();
    else task->future.set_exception(std::move(error));
}

void EventLoop::request_cancel(const std::shared_ptr<Task>& task) {
    // Cancellation signals are not thread-safe: emit on the loop's own thread.
    asio::post(_context, [task] {
        if (task->future.done()) return;
        task->cancel_requested = true;
        task->signal.emit(asio::cancellation_type::terminal);
    });
}

void EventLoop::cancel_all_tasks() {
    asio::post(_context, [this] {
        std::vector<std::shared_ptr<Task>> tasks;
        {
            std::lock_guard lock(_tasks_mutex);
            for (auto& [id, task] : _tasks) tasks.push_back(task);
        }
        for (auto& task : tasks) {
            task->cancel_requested = true;
            task->signal.emit(asio::cancellation_type::terminal);
        }
    });
}

size_t EventLoop::unfinished_task_count() const {
    std::lock_guard lock(_tasks_mutex);
    return _tasks.size();
}

bool EventLoop::wait_until_running(std::chrono::nanoseconds limit) const {
    std::unique_lock lock(_running_mutex);
    return _running_cv.wait_for(lock, limit, [&] { return _running.load(); });
}

std::shared_ptr<EventLoop> EventLoop::current() {
    return t_current_loop ? t_current_loop->shared_from_this() : nullptr;
}

void start_loop(const std::shared_ptr<EventLoop>& loop) {
    struct Scope {
        EventLoop* previous;
        EventLoop& loop;
        Scope(EventLoop& l) : previous(t_current_loop), loop(l) {
            t_current_loop = &l;
            set_running(true);
        }
        ~Scope() {
            set_running(false);
            t_current_loop = previous;
        }
        void set_running(bool value) {
            {
                std::lock_guard lock(loop._running_mutex);
                loop._running.store(value);
            }
            loop._running_cv.notify_all();
        }
    } scope(*loop);
    auto& context = loop->context();
    if (context.stopped()) context.restart();
    auto guard = asio::make_work_guard(context);
    // A posted callback that throws is reported and the loop goes on; one bad callback
    // must not take every later one down with it. run() may be resumed after a throw.
    for (;;) {
        try {
#ifdef _WIN32
            // Windows' completion port runs what was queued ahead of a stop's wake-up before it
            // looks at the stop; Linux's loop looks before every handler. Looking here after
            // each handler keeps work posted after a stop for the next run, as on Linux.
            while (!context.stopped() && context.run_one()) {
            }
#else
            context.run();
#endif
            return;
        } catch (...) {
            TraceLog::e("common_tools", "Exception in callback on event loop " + loop->name() + ": " +
                                            failure_text(std::current_exception()));
        }
    }
}

DaemonThread start_loop_thread(std::shared_ptr<EventLoop> loop, std::string thread_name) {
    return DaemonThread(std::move(thread_name), [loop = std::move(loop)] { start_loop(loop); });
}

}  // namespace sensor
