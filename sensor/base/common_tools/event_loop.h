#pragma once
// An event loop: an asio::io_context run by one thread through start_loop. Work can
// be posted to it from any thread, coroutines spawned on it with a waitable Future,
// and the thread running it can ask for it as the current loop.
#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/base/common_tools/future.h"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace sensor {

class LoopClosedError : public std::runtime_error {
public:
    LoopClosedError() : std::runtime_error("Event loop is closed") {}
};

// Thrown at submission of an empty awaitable (one that was moved from or never made).
class NotAnOperationError : public std::invalid_argument {
public:
    NotAnOperationError() : std::invalid_argument("an operation was expected, got none") {}
};

class EventLoop : public std::enable_shared_from_this<EventLoop> {
public:
    using executor_type = asio::io_context::executor_type;

    static std::shared_ptr<EventLoop> create(std::string name = {});
    // Unfinished spawned tasks are marked cancelled; their coroutines are destroyed.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    const std::string& name() const { return _name; }
    asio::io_context& context() { return _context; }
    executor_type executor() { return _context.get_executor(); }

    // Queues `fn` to run on the loop. post throws LoopClosedError once closed;
    // try_post returns false instead.
    void post(std::function<void()> fn);
    bool try_post(std::function<void()> fn) noexcept;

    // Runs the plain function `fn` on the loop; its result or error lands in the future.
    template <typename F>
    auto submit(F fn) -> Future<std::invoke_result_t<F&>> {
        auto future = Future<std::invoke_result_t<F&>>::create();
        post([future, fn = std::move(fn)]() mutable { fulfil(future, fn); });
        return future;
    }

    // Starts `op` on the loop. The future completes with its result or error, or as
    // cancelled when the task ends by a cancellation; Future::cancel delivers a terminal
    // cancellation to the task on the loop's own thread. A task cancelled before it first
    // runs ends cancelled without running. Throws LoopClosedError once closed and
    // NotAnOperationError for an empty awaitable.
    template <typename T>
    Future<T> spawn(asio::awaitable<T> op);

    // True from the moment start_loop takes the loop until it returns.
    bool is_running() const { return _running.load(); }
    // Waits up to `limit` for a thread to start running the loop.
    bool wait_until_running(std::chrono::nanoseconds limit) const;
    bool is_closed() const { return _closed.load(); }
    // True on the thread that is running the loop.
    bool in_loop_thread() const { return _context.get_executor().running_in_this_thread(); }

    // Asks the loop to stop, queued behind work already posted. A stopped loop can be
    // run again by start_loop.
    void stop();
    // Refuses new work from now on; a running loop keeps running what it has.
    void close() { _closed.store(true); }
    // Queues a terminal cancellation of every spawned task that has not finished.
    void cancel_all_tasks();
    size_t unfinished_task_count() const;

    // The loop that start_loop is running on the calling thread, or null.
    static std::shared_ptr<EventLoop> current();

    // Test seam: runs on the spawning thread once a task is registered (it counts as
    // unfinished) and before its start is handed to the loop. Empty: none.
    void set_spawn_hook_for_tests(std::function<void()> hook);

private:
    friend void start_loop(const std::shared_ptr<EventLoop>& loop);
    struct Task;  // event_loop.cpp

    explicit EventLoop(std::string name);
    std::shared_ptr<Task> register_task(FutureHandle future);
    void finish_task(const std::shared_ptr<Task>& task, std::exception_ptr error);
    void request_cancel(const std::shared_ptr<Task>& task);
    // Starts `body` on the loop as `task`. Kept out of the spawn template, so the coroutine
    // machinery of co_spawn is compiled once here rather than in every caller.
    void start_task(const std::shared_ptr<Task>& task, asio::awaitable<void> body);
    // Attaches `body` to the task's cancellation signal and runs it; on the loop's thread only.
    void launch(const std::shared_ptr<Task>& task, asio::awaitable<void> body);

    std::string _name;
    mutable asio::io_context _context;
    std::atomic<bool> _running{false};
    mutable std::mutex _running_mutex;
    mutable std::condition_variable _running_cv;
    std::atomic<bool> _closed{false};
    mutable std::mutex _tasks_mutex;
    uint64_t _next_task_id = 1;
    std::unordered_map<uint64_t, std::shared_ptr<Task>> _tasks;
    std::function<void()> _spawn_hook;  // under _tasks_mutex
};

// Body of every event-loop thread: makes `loop` the thread's current loop and runs it
// until it is stopped. The loop is left stopped, not closed. A posted callback that
// throws is logged and the loop keeps running.
void start_loop(const std::shared_ptr<EventLoop>& loop);
// Starts a thread named `thread_name` whose body is start_loop(loop).
DaemonThread start_loop_thread(std::shared_ptr<EventLoop> loop, std::string thread_name);

namespace detail {
template <typename T>
asio::awaitable<void> complete_into(asio::awaitable<T> op, Future<T> future) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        future.set_result();
    } else {
        future.set_result(co_await std::move(op));
    }
}
}  // namespace detail

template <typename T>
Future<T> EventLoop::spawn(asio::awaitable<T> op) {
    if (!op.valid()) throw NotAnOperationError();
    auto future = Future<T>::create();
    auto task = register_task(future);
    std::weak_ptr<EventLoop> weak = weak_from_this();
    future.set_canceller([weak, task] {
        if (auto loop = weak.lock()) loop->request_cancel(task);
    });
    start_task(task, detail::complete_into(std::move(op), future));
    return future;
}

}  // namespace sensor
