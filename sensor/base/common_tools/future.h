#pragma once
// A future that any thread can wait on with a time limit, with done callbacks.
// Producers complete it once (result, failure or cancellation); later attempts are
// ignored. Copies share one state.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace sensor {

// Cancellation and time-outs carry no text, so "... failed: " lines end right after the prefix.
class CancelledError : public std::exception {
public:
    const char* what() const noexcept override { return ""; }
};

class TimeoutError : public std::exception {
public:
    const char* what() const noexcept override { return ""; }
};

// The text a failure is reported with: what() of a standard exception, else a fixed text.
std::string failure_text(const std::exception_ptr& error);
// True for CancelledError and for the aborted-operation error by which a cancelled
// asio wait ends. Code that catches ordinary errors rethrows these.
bool is_cancellation(const std::exception_ptr& error);

namespace detail {

class FutureState : public std::enable_shared_from_this<FutureState> {
public:
    enum class Status { pending, running, done };

    bool done() const;
    bool cancelled() const;
    bool wait_for(std::chrono::nanoseconds limit) const;
    void wait() const;
    std::exception_ptr exception() const;  // null unless failed (cancellation counts as failed)

    // Runs `cb` once the state is done: on the completing thread, or at once here.
    void add_done_callback(std::function<void()> cb);
    bool cancel();
    bool set_running_or_notify_cancel();
    bool set_exception(std::exception_ptr error);
    bool set_cancelled();
    void set_canceller(std::function<void()> canceller);

protected:
    // Completes the state; `store` runs under the lock only when the state was still open.
    bool complete(const std::function<void()>& store, bool cancelled, std::exception_ptr error);
    void throw_if_failed_locked() const;

    mutable std::mutex _mutex;
    mutable std::condition_variable _done_cv;
    Status _status = Status::pending;
    bool _cancelled = false;
    std::exception_ptr _error;
    std::vector<std::function<void()>> _callbacks;
    std::function<void()> _canceller;
};

template <typename T>
using StoredValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
class TypedFutureState : public FutureState {
public:
    bool set_value(StoredValue<T> value) {
        return complete([&] { _value.emplace(std::move(value)); }, false, nullptr);
    }
    StoredValue<T> get() const {
        std::unique_lock lock(_mutex);
        _done_cv.wait(lock, [&] { return _status == Status::done; });
        throw_if_failed_locked();
        return *_value;
    }
    StoredValue<T> get_for(std::chrono::nanoseconds limit) const {
        std::unique_lock lock(_mutex);
        if (!_done_cv.wait_for(lock, limit, [&] { return _status == Status::done; })) throw TimeoutError();
        throw_if_failed_locked();
        return *_value;
    }

private:
    std::optional<StoredValue<T>> _value;
};

}  // namespace detail

// Type-erased view of a future: state queries, waiting and callbacks, no value.
class FutureHandle {
public:
    FutureHandle() = default;
    bool valid() const { return _state != nullptr; }
    bool done() const { return _state->done(); }
    bool cancelled() const { return _state->cancelled(); }
    // The failure, or null; a cancelled future reports a CancelledError.
    std::exception_ptr exception() const { return _state->exception(); }
    template <typename Rep, typename Period>
    bool wait_for(std::chrono::duration<Rep, Period> limit) const {
        return _state->wait_for(std::chrono::duration_cast<std::chrono::nanoseconds>(limit));
    }
    void wait() const { _state->wait(); }
    // Asks for cancellation: a pending future becomes cancelled at once; one whose
    // producer installed a canceller (a task on a loop) has the request passed on.
    // False when already done or already running without a canceller.
    bool cancel() { return _state->cancel(); }
    void add_done_callback(std::function<void()> cb) { _state->add_done_callback(std::move(cb)); }

    // Producer side.
    bool set_exception(std::exception_ptr error) { return _state->set_exception(std::move(error)); }
    bool set_cancelled() { return _state->set_cancelled(); }
    bool set_running_or_notify_cancel() { return _state->set_running_or_notify_cancel(); }
    void set_canceller(std::function<void()> canceller) { _state->set_canceller(std::move(canceller)); }

    const void* identity() const { return _state.get(); }
    friend bool operator==(const FutureHandle& a, const FutureHandle& b) { return a._state == b._state; }

protected:
    explicit FutureHandle(std::shared_ptr<detail::FutureState> state) : _state(std::move(state)) {}
    std::shared_ptr<detail::FutureState> _state;
};

template <typename T>
class Future : public FutureHandle {
public:
    using value_type = T;

    Future() = default;
    static Future create() { return Future(std::make_shared<detail::TypedFutureState<T>>()); }

    // Waits for the outcome; rethrows the failure, CancelledError when cancelled.
    T get() const {
        if constexpr (std::is_void_v<T>) typed().get();
        else return typed().get();
    }
    // As get(), throwing TimeoutError when not done within `limit`.
    template <typename Rep, typename Period>
    T get(std::chrono::duration<Rep, Period> limit) const {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
        if constexpr (std::is_void_v<T>) typed().get_for(ns);
        else return typed().get_for(ns);
    }

    // Runs `cb(const Future&)` or `cb()` once done.
    template <typename F>
    void add_done_callback(F cb) {
        if constexpr (std::is_invocable_v<F&, const Future&>) {
            std::weak_ptr<detail::FutureState> weak = _state;
            _state->add_done_callback([weak, cb = std::move(cb)]() mutable {
                if (auto s = weak.lock()) cb(Future(std::move(s)));
            });
        } else {
            _state->add_done_callback(std::move(cb));
        }
    }

    template <typename U = T>
        requires(!std::is_void_v<U>)
    bool set_result(U value) {
        return typed().set_value(std::move(value));
    }
    template <typename U = T>
        requires std::is_void_v<U>
    bool set_result() {
        return typed().set_value(std::monostate{});
    }

private:
    explicit Future(std::shared_ptr<detail::FutureState> state) : FutureHandle(std::move(state)) {}
    detail::TypedFutureState<T>& typed() const { return static_cast<detail::TypedFutureState<T>&>(*_state); }
};

// Completes `future` with what `fn()` returns or throws.
template <typename T, typename F>
void fulfil(Future<T>& future, F& fn) {
    try {
        if constexpr (std::is_void_v<T>) {
            fn();
            future.set_result();
        } else {
            future.set_result(fn());
        }
    } catch (...) {
        future.set_exception(std::current_exception());
    }
}

}  // namespace sensor
