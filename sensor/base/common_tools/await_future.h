#pragma once
// Awaits a Future from a coroutine without blocking the coroutine's loop: the future's
// completion (on whatever thread) wakes the waiting coroutine on its own loop.
#include "sensor/base/common_tools/future.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <type_traits>

namespace sensor {

namespace detail {
// True when `future` is done; false when `limit` passed first. A cancellation of the
// awaiting coroutine is rethrown.
asio::awaitable<bool> await_done(FutureHandle future, std::chrono::nanoseconds limit);
}  // namespace detail

// The future's result (or its error, CancelledError when cancelled); TimeoutError when
// it is not done within `limit`, which leaves the future itself untouched.
template <typename T, typename Rep, typename Period>
asio::awaitable<T> await_future(Future<T> future, std::chrono::duration<Rep, Period> limit) {
    // Awaited into a variable first: g++ 12 miscompiles `if (!co_await ...) throw`.
    const bool done = co_await detail::await_done(future, std::chrono::duration_cast<std::chrono::nanoseconds>(limit));
    if (!done) throw TimeoutError();
    if constexpr (std::is_void_v<T>) future.get();
    else co_return future.get();
}

// Without a limit (a century stands for none).
template <typename T>
asio::awaitable<T> await_future(Future<T> future) {
    return await_future(std::move(future), std::chrono::hours(24 * 365 * 100));
}

// Suspends until `future` is done, leaving its outcome in it; CancelledError when the
// awaiting coroutine is cancelled first.
asio::awaitable<void> await_done(FutureHandle future);

// Waits `duration` without blocking the awaiting coroutine's loop.
asio::awaitable<void> async_sleep(std::chrono::nanoseconds duration);

}  // namespace sensor
