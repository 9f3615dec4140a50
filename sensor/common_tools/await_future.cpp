#include "sensor/common_tools/await_future.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>

namespace sensor::detail {

asio::awaitable<bool> await_done(FutureHandle future, std::chrono::nanoseconds limit) {
    if (future.done()) co_return true;
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, limit);
    // The timer is touched only on the awaiting loop; the completion posts there. It is held
    // weakly: once the waiting coroutine has been destroyed with its loop, a late completion
    // has no loop left to post to.
    std::weak_ptr<asio::steady_timer> weak = timer;
    future.add_done_callback([weak, executor] {
        if (weak.expired()) return;
        asio::post(executor, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    });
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
