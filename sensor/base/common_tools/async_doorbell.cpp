#include "sensor/base/common_tools/async_doorbell.h"

#include "sensor/base/common_tools/loop_gate.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace sensor {

struct AsyncDoorbell::Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : timer(executor), gate(executor) {}

    asio::steady_timer timer;
    detail::LoopGate gate;  // rings post through it, so none reaches a loop being torn down
};

std::shared_ptr<AsyncDoorbell> AsyncDoorbell::create() { return std::shared_ptr<AsyncDoorbell>(new AsyncDoorbell()); }

void AsyncDoorbell::ring() {
    std::lock_guard lock(_mutex);
    if (_rung) return;  // a wake-up is already on its way
    _rung = true;
    if (!_waiter) return;
    // The timer belongs to the waiter's executor: it is cancelled there, and only if that
    // wait is still the one in progress.
    _waiter->gate.post([self = shared_from_this(), waiter = _waiter] {
        std::lock_guard lock(self->_mutex);
        if (self->_waiter == waiter) waiter->timer.cancel();
    });
}

asio::awaitable<void> AsyncDoorbell::wait(std::chrono::nanoseconds at_most) {
    Waiter waiter(co_await asio::this_coro::executor);
    waiter.timer.expires_after(at_most);
    {
        std::lock_guard lock(_mutex);
        if (_rung) {
            _rung = false;
            co_return;
        }
        _waiter = &waiter;
    }
    // Cleared however the wait ends, a destroyed coroutine frame included, before the timer goes.
    struct Leave {
        AsyncDoorbell& bell;
        ~Leave() {
            std::lock_guard lock(bell._mutex);
            bell._waiter = nullptr;
            bell._rung = false;
        }
    } leave{*this};
    std::error_code ignored;
    co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace sensor
