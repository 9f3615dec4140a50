/*
 * Hands jobs to one thread under a mutex, with _busy true from start() until the job has ended.
 * Callers wait for it to fall and the thread waits for it to rise, both on the same condition
 * variable, hence notify_all. A failure is stored before _busy falls.
 */
#include "sensor/capture_export/serial_worker.h"

#include <utility>

#include "sensor/common_tools/daemon_thread.h"

namespace sensor::capture_export {

SerialWorker::~SerialWorker() {
    if (!_thread.joinable()) return;
    {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] { return !_busy; });
        _stopping = true;
    }
    _changed.notify_all();
    _thread.join();
}

void SerialWorker::start(std::function<void()> job) {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return !_busy; });
    // The exchange clears the failure, so it is thrown once and the worker can take jobs again.
    if (_failure) std::rethrow_exception(std::exchange(_failure, nullptr));
    _job = std::move(job);
    _busy = true;
    if (!_thread.joinable()) {
        // No notify is needed: _busy is already set when the new thread first checks it.
        _thread = std::thread([this] { run(); });
        return;
    }
    lock.unlock();
    _changed.notify_all();
}

void SerialWorker::wait() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return !_busy; });
    if (_failure) std::rethrow_exception(std::exchange(_failure, nullptr));
}

void SerialWorker::run() {
    set_this_thread_name(_thread_name);
    std::unique_lock lock(_mutex);
    for (;;) {
        _changed.wait(lock, [this] { return _busy || _stopping; });
        if (!_busy) return;
        std::function<void()> job = std::move(_job);
        // Unlocked while the job runs, so callers can reach their own wait.
        lock.unlock();
        std::exception_ptr failure;
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        job = nullptr;  // what the job holds goes before the caller hears that it is done
        lock.lock();
        _failure = failure;
        _busy = false;
        _changed.notify_all();
    }
}

}  // namespace sensor::capture_export
