#include "sensor/base/common_tools/await_future.h"

#include "sensor/base/common_tools/loop_gate.h"

#include <asio/any_io_executor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>

namespace sensor::detail {

namespace {

// The completion's way back to the waiting coroutine: a post through the loop's gate that
// cancels the timer the coroutine sleeps on.
struct Waker {
    Waker(asio::any_io_executor executor, std::weak_ptr<asio::steady_timer> timer)
        : gate(std::move(executor)), timer(std::move(timer)) {}

    LoopGate gate;
    std::weak_ptr<asio::steady_timer> timer;

    void wake() {
        gate.post([timer = timer] {
            if (auto t = timer.lock()) t->cancel();
        });
    }
};

// Shuts the waker's gate when the waiting coroutine's frame ends, however it ends: a later
// completion then posts nothing.
struct ShutOnExit {
    std::shared_ptr<Waker> waker;
    ~ShutOnExit() { waker->gate.shut(); }
};

}  // namespace

asio::awaitable<bool> await_done(FutureHandle future, std::chrono::nanoseconds limit) {
    if (future.done()) co_return true;
    auto executor = co_await asio::this_coro::executor;
    // The timer is touched only on the awaiting loop; the completion posts there.
    auto timer = std::make_shared<asio::steady_timer>(executor, limit);
    auto waker = std::make_shared<Waker>(executor, timer);
    const ShutOnExit shut_on_exit{waker};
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
