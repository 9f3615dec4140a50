#include "sensor/base/common_tools/with_timeout.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <system_error>

namespace sensor::detail {

asio::awaitable<void> race_with_timer(asio::awaitable<void> op, std::chrono::nanoseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    // wait_for_one: the first to finish cancels the other, and both are awaited.
    auto [order, op_error, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::experimental::deferred),
                                                         timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!op_error) co_return;
    // The operation finished first, or the whole race was cancelled from outside: also when
    // that cancellation came after the limit passed, while the operation was winding down
    // (the group then passes it on no further, but this coroutine's state holds it).
    const bool cancelled_from_outside =
        timer_error || (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (order[0] == 0 || cancelled_from_outside) std::rethrow_exception(op_error);
    // The limit passed. An operation that ended by its cancellation timed out; one that
    // failed otherwise reports that instead.
    if (!is_cancellation(op_error)) std::rethrow_exception(op_error);
    throw TimeoutError();
}

asio::awaitable<void> abandon_at_limit(asio::awaitable<void> op, std::chrono::nanoseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    // Shared with the operation's completion, which may come after this frame is gone.
    struct Race {
        explicit Race(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        asio::cancellation_signal cancel;
        bool done = false;
        std::exception_ptr error;
    };
    auto race = std::make_shared<Race>(executor);
    race->timer.expires_after(limit);
    asio::co_spawn(executor, std::move(op),
                   asio::bind_cancellation_slot(race->cancel.slot(), [race](std::exception_ptr error) {
                       race->done = true;
                       race->error = error;
                       // Ends a pending wait, and makes a wait not yet begun end at once.
                       race->timer.expires_at(asio::steady_timer::time_point::min());
                   }));
    std::error_code ec;
    if (!race->done) co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (race->done) {
        if (race->error) std::rethrow_exception(race->error);
        co_return;
    }
    // The limit passed, or the caller was cancelled: pass the cancellation on, without waiting.
    race->cancel.emit(asio::cancellation_type::terminal);
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    throw TimeoutError();
}

}  // namespace sensor::detail
