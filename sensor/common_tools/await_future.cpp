#include "sensor/common_tools/await_future.h"

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>

namespace sensor::detail {

namespace {

// The completion's way back to the waiting coroutine. The coroutine's frame owns the
// waker; the frame, suspended on its loop, is destroyed no later than that loop, and
// closing happens under the same lock a completion posts under. So a completion racing
// the loop's destruction either posts before the loop is torn down or finds it closed.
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
};

struct CloseOnExit {
    std::shared_ptr<Waker> waker;
    ~CloseOnExit() {
        std::lock_guard lock(waker->mutex);
        waker->open = false;
    }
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
    const CloseOnExit close_on_exit{waker};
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
