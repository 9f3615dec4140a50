/*
 * Implements the shared state behind futures and sorts exceptions into cancellations and ordinary
 * failures. One mutex guards the status, outcome, callbacks and canceller. Every outcome goes
 * through complete(), where the first caller wins and wakes the waiters. Callbacks and cancellers
 * are called with the mutex released, so they may use the same future again.
 */
#include "sensor/base/common_tools/future.h"

#include "kelvana/trace_log.h"

#include <asio/error.hpp>

#include <string>
#include <system_error>

namespace sensor {

std::string failure_text(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

bool is_cancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError&) {
        return true;
    } catch (const std::system_error& e) {
        return e.code() == asio::error::operation_aborted || e.code() == std::errc::operation_canceled;
    } catch (...) {
    }
    return false;
}

namespace detail {

bool FutureState::done() const {
    std::lock_guard lock(_mutex);
    return _status == Status::done;
}

bool FutureState::cancelled() const {
    std::lock_guard lock(_mutex);
    return _cancelled;
}

bool FutureState::wait_for(std::chrono::nanoseconds limit) const {
    std::unique_lock lock(_mutex);
    return _done_cv.wait_for(lock, limit, [&] { return _status == Status::done; });
}

void FutureState::wait() const {
    std::unique_lock lock(_mutex);
    _done_cv.wait(lock, [&] { return _status == Status::done; });
}

std::exception_ptr FutureState::exception() const {
    std::lock_guard lock(_mutex);
    // set_cancelled() stores no error, so the flag is turned into an exception here.
    if (_cancelled) return std::make_exception_ptr(CancelledError());
    return _error;
}

// The caller must hold _mutex and have seen the state done; on an open state this returns as if it
// had succeeded.
void FutureState::throw_if_failed_locked() const {
    if (_cancelled) throw CancelledError();
    if (_error) std::rethrow_exception(_error);
}

static void run_callback(const std::function<void()>& cb) {
    try {
        cb();
    } catch (...) {
        TraceLog::e("common_tools", "future done callback failed: " + failure_text(std::current_exception()));
    }
}

void FutureState::add_done_callback(std::function<void()> cb) {
    {
        std::lock_guard lock(_mutex);
        // Checked under the same lock that complete() takes to swap the list out, so a callback is
        // either queued in time or run below, never lost.
        if (_status != Status::done) {
            _callbacks.push_back(std::move(cb));
            return;
        }
    }
    run_callback(cb);
}

bool FutureState::complete(const std::function<void()>& store, bool cancelled, std::exception_ptr error) {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(_mutex);
        if (_status == Status::done) return false;
        // If storing the value throws, the status has not changed yet and the future can still be
        // completed.
        if (store) store();
        _status = Status::done;
        _cancelled = cancelled;
        _error = std::move(error);
        // A canceller may own an object that holds this future, as a spawned task does; dropping
        // it breaks that reference cycle.
        _canceller = nullptr;
        callbacks.swap(_callbacks);
    }
    _done_cv.notify_all();
    // Keeps the state alive while callbacks drop the last outside reference.
    auto keep = shared_from_this();
    for (auto& cb : callbacks) run_callback(cb);
    return true;
}

bool FutureState::set_exception(std::exception_ptr error) { return complete({}, false, std::move(error)); }

bool FutureState::set_cancelled() { return complete({}, true, nullptr); }

// Claims a pending future for its producer. False means it was already claimed or completed, for
// instance by cancel().
bool FutureState::set_running_or_notify_cancel() {
    std::lock_guard lock(_mutex);
    if (_status != Status::pending) return false;
    _status = Status::running;
    return true;
}

void FutureState::set_canceller(std::function<void()> canceller) {
    std::lock_guard lock(_mutex);
    if (_status != Status::done) _canceller = std::move(canceller);
}

// True with a canceller means only that the request was passed on; the future may still end with a
// result.
bool FutureState::cancel() {
    std::function<void()> canceller;
    {
        std::lock_guard lock(_mutex);
        if (_status == Status::done) return false;
        canceller = _canceller;
        if (!canceller && _status == Status::running) return false;
    }
    if (canceller) {
        canceller();
        return true;
    }
    // Another thread may have completed the state since the lock was released; this then returns
    // false.
    return set_cancelled();
}

}  // namespace detail
}  // namespace sensor
