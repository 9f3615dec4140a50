#include "sensor/common_tools/await_future.h"

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <set>

namespace sensor::detail {

namespace {

// The completion's way back to the waiting coroutine. It posts under its own lock, and
// closing takes the same lock, so once closed no completion is on its way in.
struct Waker {
    std::mutex mutex;
    bool open = true;
    asio::any_io_executor executor;
    std::weak_ptr<asio::steady_timer> timer;

    void wake() {
        std::lock_guard lock(mutex);
        if (!open) return;
        asio::post(executor, [timer = timer] {
            if (auto t = timer.lock()) t->cancel();
        });
    }
    void close() {
        std::lock_guard lock(mutex);
        open = false;
    }
};

// The wakers of one loop, closed when the loop starts to shut down. A completion must not
// post while the loop's queue is being torn down: the scheduler empties that queue without
// its lock, and it is the last service to shut down, after this one.
class Wakers : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit Wakers(asio::execution_context& context) : asio::execution_context::service(context) {}

    struct Set {
        std::mutex mutex;
        bool closed = false;
        std::set<std::shared_ptr<Waker>> open;
    };
    const std::shared_ptr<Set>& set() const { return _set; }

private:
    void shutdown() override {
        std::set<std::shared_ptr<Waker>> closing;
        {
            std::lock_guard lock(_set->mutex);
            _set->closed = true;
            closing.swap(_set->open);
        }
        // Each close waits for a post in progress to finish.
        for (const auto& waker : closing) waker->close();
    }
    std::shared_ptr<Set> _set = std::make_shared<Set>();
};

asio::execution_context::id Wakers::id;

// Registers the waker with its loop for as long as the waiting coroutine's frame lives.
class Registration {
public:
    Registration(std::shared_ptr<Wakers::Set> set, std::shared_ptr<Waker> waker)
        : _set(std::move(set)), _waker(std::move(waker)) {
        std::lock_guard lock(_set->mutex);
        if (_set->closed) _waker->close();
        else _set->open.insert(_waker);
    }
    ~Registration() {
        _waker->close();
        std::lock_guard lock(_set->mutex);
        _set->open.erase(_waker);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    std::shared_ptr<Wakers::Set> _set;
    std::shared_ptr<Waker> _waker;
};

}  // namespace

asio::awaitable<bool> await_done(FutureHandle future, std::chrono::nanoseconds limit) {
    if (future.done()) co_return true;
    auto executor = co_await asio::this_coro::executor;
    // The timer is touched only on the awaiting loop; the completion posts there.
    auto timer = std::make_shared<asio::steady_timer>(executor, limit);
    auto waker = std::make_shared<Waker>();
    waker->executor = executor;
    waker->timer = timer;
    const Registration registration(
        asio::use_service<Wakers>(asio::query(executor, asio::execution::context_as<asio::execution_context&>)).set(),
        waker);
    future.add_done_callback([waker] { waker->wake(); });
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (future.done()) co_return true;
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        throw CancelledError();
    co_return false;
}

}  // namespace sensor::detail

namespace sensor {

asio::awaitable<void> await_done(FutureHandle future) {
    const bool done = co_await detail::await_done(future, std::chrono::hours(24 * 365 * 100));
    if (!done) throw CancelledError();  // the wait was ended by something other than the future
}

asio::awaitable<void> async_sleep(std::chrono::nanoseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace sensor
