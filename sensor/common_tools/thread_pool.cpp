/*
 * Runs queued callables on worker threads that are started only as entries arrive, up to
 * max_workers. enqueue adds an entry and perhaps a thread, worker loops taking entries from the
 * front, and shutdown sets the flag that lets workers leave once the queue is empty. Pool and
 * workers share one State, whose mutex guards the queue, the thread list, the idle count and the
 * flag; run and cancel callbacks are called with it released.
 */
#include "sensor/common_tools/thread_pool.h"

#include "sensor/common_tools/daemon_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace sensor {

struct ThreadPool::State {
    struct Item {
        std::function<void()> run;
        std::function<void()> cancel;
    };
    size_t max_workers;
    std::string prefix;
    mutable std::mutex mutex;
    std::condition_variable work_cv;
    std::deque<Item> queue;
    std::vector<DaemonThread> threads;
    size_t idle = 0;
    bool shutdown = false;

    static void worker(const std::shared_ptr<State>& self) {
        std::unique_lock lock(self->mutex);
        for (;;) {
            ++self->idle;
            // Shutdown alone does not end a worker: the wait also returns while entries remain,
            // and these are run before the loop exits.
            self->work_cv.wait(lock, [&] { return !self->queue.empty() || self->shutdown; });
            --self->idle;
            if (self->queue.empty()) return;  // shut down and drained
            Item item = std::move(self->queue.front());
            self->queue.pop_front();
            lock.unlock();
            item.run();
            // Destroys the callables and whatever they captured before the lock is taken again, so
            // a destructor that calls back into the pool cannot deadlock.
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
    // A task may drop the last reference to the pool, which runs this destructor on a worker; then
    // nothing is joined.
    bool on_own_thread = false;
    {
        std::lock_guard lock(_state->mutex);
        for (const auto& t : _state->threads) on_own_thread |= t.is_current();
    }
    shutdown(!on_own_thread);
}

void ThreadPool::enqueue(std::function<void()> run, std::function<void()> cancel) {
    {
        std::lock_guard lock(_state->mutex);
        if (_state->shutdown) throw PoolShutdownError();
        _state->queue.push_back({std::move(run), std::move(cancel)});
        // A new thread only when no idle one can take the entry. The thread keeps the
        // state alive, so a pool dropped without waiting still drains its queue.
        if (_state->idle < _state->queue.size() && _state->threads.size() < _state->max_workers) {
            auto self = _state;
            _state->threads.emplace_back(_state->prefix + "_" + std::to_string(_state->threads.size()),
                                         [self] { State::worker(self); });
        }
    }
    _state->work_cv.notify_one();
}

void ThreadPool::shutdown(bool wait, bool cancel_futures) {
    std::deque<State::Item> dropped;
    std::vector<DaemonThread> threads;
    {
        std::lock_guard lock(_state->mutex);
        _state->shutdown = true;
        if (cancel_futures) dropped.swap(_state->queue);
        // Joining works on a copy outside the lock, because workers need that lock to finish.
        if (wait) threads = _state->threads;
    }
    _state->work_cv.notify_all();
    for (auto& item : dropped) item.cancel();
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
