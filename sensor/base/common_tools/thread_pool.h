#pragma once
// A small first-in first-out thread pool. Work runs in submission order on up to
// `max_workers` threads, started as work arrives. After shutdown the pool refuses new
// work but still runs everything already queued, whether or not shutdown waits.
#include "sensor/base/common_tools/future.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace sensor {

class PoolShutdownError : public std::runtime_error {
public:
    PoolShutdownError() : std::runtime_error("cannot schedule new futures after shutdown") {}
};

// Work its owner keeps and reuses, queued by ThreadPool::post without a future or a function
// object: once the queue has grown to its usual depth, posting one allocates nothing. The
// owner keeps it alive until the pool has called one of the two.
class PoolTask {
public:
    virtual void run() noexcept = 0;
    // Called instead of run() when shutdown(…, cancel_futures = true) drops it from the queue.
    virtual void cancel() noexcept = 0;

protected:
    ~PoolTask() = default;
};

class ThreadPool {
public:
    // Threads are named `thread_name_prefix` + "_" + index.
    explicit ThreadPool(size_t max_workers, std::string thread_name_prefix = "ThreadPool");
    // Shuts down and waits, except on one of its own threads, which cannot wait for itself.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues `fn`; its result or error lands in the returned future. A future cancelled
    // while still queued is skipped. Throws PoolShutdownError after shutdown.
    template <typename F>
    auto submit(F fn) -> Future<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        auto future = Future<R>::create();
        enqueue(
            [future, fn = std::move(fn)]() mutable {
                if (!future.set_running_or_notify_cancel()) return;
                fulfil(future, fn);
            },
            [future]() mutable { future.cancel(); });
        return future;
    }

    // Queues `task` in order with submitted work, for a caller that never waits on it.
    // Throws PoolShutdownError after shutdown (the task is then left to the caller).
    void post(PoolTask& task);

    // Refuses new work from now on. `wait` joins the threads once the queue is drained;
    // `cancel_futures` cancels what is still queued instead of running it.
    void shutdown(bool wait = true, bool cancel_futures = false);

    size_t max_workers() const;
    size_t thread_count() const;
    bool is_shutdown() const;

private:
    struct State;
    void enqueue(std::function<void()> run, std::function<void()> cancel);
    std::shared_ptr<State> _state;
};

}  // namespace sensor
