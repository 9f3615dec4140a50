#pragma once
// Runs an operation on another thread's event loop and awaits it from this one.
#include "sensor/base/common_tools/await_future.h"
#include "sensor/base/common_tools/event_loop.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <type_traits>

namespace sensor {

// Starts `op` on `target` and waits, without blocking the awaiting loop, at most `limit`
// for it. When the limit passes first (TimeoutError), or the awaiting coroutine is
// cancelled (CancelledError), the operation is cancelled on its own loop. The operation's
// own result or error passes through.
template <typename T, typename Rep, typename Period>
asio::awaitable<T> run_on_loop(std::shared_ptr<EventLoop> target, asio::awaitable<T> op,
                               std::chrono::duration<Rep, Period> limit) {
    Future<T> outcome = target->spawn(std::move(op));
    try {
        if constexpr (std::is_void_v<T>) {
            co_await await_future(outcome, limit);
        } else {
            T value = co_await await_future(outcome, limit);
            co_return value;
        }
    } catch (...) {
        outcome.cancel();  // no effect once the operation has ended
        throw;
    }
}

}  // namespace sensor
