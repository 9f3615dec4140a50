#include "sensor/common_tools/with_timeout.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace sensor::detail {

asio::awaitable<void> race_with_timer(asio::awaitable<void> op, std::chrono::nanoseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    // wait_for_one: the first to finish cancels the other, and both are awaited.
    auto [order, op_error, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::experimental::deferred),
                                                         timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0 || timer_error) {
        // The operation finished first, or the whole race was cancelled from outside.
        if (op_error) std::rethrow_exception(op_error);
        co_return;
    }
    // The limit passed. An operation that ended by its cancellation timed out; one that
    // still finished, or failed otherwise, reports that instead.
    if (!op_error) co_return;
    if (!is_cancellation(op_error)) std::rethrow_exception(op_error);
    throw TimeoutError();
}

}  // namespace sensor::detail
