#include "sensor/base/common_tools/thread_pool.h"

#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/base/common_tools/fifo_ring.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace sensor {
struct ThreadPool::State {
    // Submitted work (run, cancel), or a posted task.
    struct Item {
        std::function<void()> run;
        std::function<void()> cancel;
        PoolTask* task = nullptr;

        void execute() {
            if (task) task->run();
            else run();
        }
        void drop() {
            if (task) task->cancel();
            else cancel();
        }
    };
    size_t max_workers;
    std::string prefix;
    mutable std::mutex mutex;
    // Idle workers sleep on a condition variable of the standard library. Not std::atomic::wait:
    // libstdc++ spins and yields the processor a few times before it sleeps, which made the
    // application's side of the data path cost a third more CPU per notification, and its
    // version for Windows can miss a notification between its check and its sleep.
    std::condition_variable work_or_shutdown;
    FifoRing<Item> queue;  // keeps its storage: a deque took and gave back a block every few entries
    std::vector<DaemonThread> threads;
    size_t idle = 0;
    bool shutdown = false;

    static void enqueue(const std::shared_ptr<State>& state, Item item);

    static void worker(const std::shared_ptr<State>& self) {
        std::unique_lock lock(self->mutex);
        for (;;) {
            while (self->queue.empty() && !self->shutdown) {
                ++self->idle;
                self->work_or_shutdown.wait(lock);
                --self->idle;
            }
            if (self->queue.empty()) return;  // shut down and drained
            Item item = self->queue.pop_front();
            lock.unlock();
            item.execute();
            item = {};
            lock.lock();
        }
    }
};

ThreadPool::ThreadPool(size_t max_workers, std::string thread_name_prefix)
    : _state(std::make_shared<State>()) {
    if (max_workers == 0) throw std::invalid_argument("max_workers must be greater than 0");
    _state->max_workers = max_workers;
    _state->prefix = std::move(thread_name_prefix);
}

ThreadPool::~ThreadPool() {
    bool on_own_thread = false;
    {
        std::lock_guard lock(_state->mutex);
        for (const auto& t : _state->threads) on_own_thread |= t.is_current();
    }
    shutdown(!on_own_thread);
}

void ThreadPool::enqueue(std::function<void()> run, std::function<void()> cancel) {
    State::enqueue(_state, {std::move(run), std::move(cancel)});
}

void ThreadPool::post(PoolTask& task) { State::enqueue(_state, {{}, {}, &task}); }

void ThreadPool::State::enqueue(const std::shared_ptr<State>& state, Item item) {
    bool wake = false;
    {
        std::lock_guard lock(state->mutex);
        if (state->shutdown) throw PoolShutdownError();
        state->queue.push_back(std::move(item));
        // A new thread only when no idle one can take the entry. The thread keeps the
        // state alive, so a pool dropped without waiting still drains its queue.
        if (state->idle < state->queue.size() && state->threads.size() < state->max_workers) {
            auto self = state;
            state->threads.emplace_back(state->prefix + "_" + std::to_string(state->threads.size()),
                                        [self] { State::worker(self); });
        }
        // A busy worker looks at the queue again before it sleeps: only an idle one needs a wake-up.
        wake = state->idle > 0;
    }
    if (wake) state->work_or_shutdown.notify_one();
}

void ThreadPool::shutdown(bool wait, bool cancel_futures) {
    FifoRing<State::Item> dropped;
    std::vector<DaemonThread> threads;
    {
        std::lock_guard lock(_state->mutex);
        _state->shutdown = true;
        if (cancel_futures) std::swap(dropped, _state->queue);
        if (wait) threads = _state->threads;
    }
    _state->work_or_shutdown.notify_all();
    while (!dropped.empty()) dropped.pop_front().drop();
    for (auto& t : threads)
        if (!t.is_current()) t.join();
}

size_t ThreadPool::max_workers() const { return _state->max_workers; }

size_t ThreadPool::thread_count() const {
    std::lock_guard lock(_state->mutex);
    return _state->threads.size();
}

bool ThreadPool::is_shutdown() const {
    std::lock_guard lock(_state->mutex);
    return _state->shutdown;
}

}  // namespace sensor
