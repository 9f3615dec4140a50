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
    // The timer is touched only on the awaiting loop; the completion posts there.
    future.add_done_callback([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (future.done()) co_return true;
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        throw CancelledError();
    co_return false;
}

}  // namespace sensor::detail
