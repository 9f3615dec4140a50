#include "sensor/radio_worker/cross_loop.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "sensor/common_tools/event_loop.h"

namespace sensor {

asio::awaitable<void> run_on_loop(std::shared_ptr<EventLoop> target, asio::awaitable<void> op,
                                  std::chrono::milliseconds limit) {
    Future<void> outcome = target->spawn(std::move(op));
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, limit);
    // The completion may come from the target's thread: the timer is only touched here.
    outcome.add_done_callback([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!outcome.done()) {
        outcome.cancel();
        // A wait ended by the awaiting task's own cancellation is not a time-out.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            throw CancelledError();
        throw TimeoutError();
    }
    outcome.get();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace sensor
