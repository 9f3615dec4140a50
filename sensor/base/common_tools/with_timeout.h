#pragma once
// Runs an operation under a time limit: when the limit passes first, the operation is
// cancelled on its own loop (the loop running the awaiting coroutine) and TimeoutError
// is thrown. The operation's own result or error passes through unchanged, and a
// cancellation of the caller stays a cancellation even when it comes after the limit.
//
// By default the time-out also waits until the cancelled operation has ended. With
// TimeoutPolicy::abandon it gives up at the limit instead: the operation is told to
// cancel but is not waited for, so one that ignores cancellation (a hung peer call)
// cannot hold the caller; it ends on its own later, owning whatever its frame holds.
// The abandoning form expects the loop to be run by one thread, as the kit's loops are.
#include "sensor/base/common_tools/future.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

namespace sensor {

enum class TimeoutPolicy {
    await_cancelled,  // cancel at the limit and wait until the operation has ended
    abandon,          // cancel at the limit and return at once
};

namespace detail {
asio::awaitable<void> race_with_timer(asio::awaitable<void> op, std::chrono::nanoseconds limit);
asio::awaitable<void> abandon_at_limit(asio::awaitable<void> op, std::chrono::nanoseconds limit);

template <typename T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>* out) {
    out->emplace(co_await std::move(op));
}

// The result slot is shared, since an abandoned operation may finish after its caller.
template <typename T>
asio::awaitable<void> store_shared(asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(op));
}
}  // namespace detail

template <typename T, typename Rep, typename Period>
asio::awaitable<T> with_timeout(asio::awaitable<T> op, std::chrono::duration<Rep, Period> limit,
                                TimeoutPolicy policy = TimeoutPolicy::await_cancelled) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
    if (policy == TimeoutPolicy::abandon) {
        if constexpr (std::is_void_v<T>) {
            co_await detail::abandon_at_limit(std::move(op), ns);
        } else {
            auto out = std::make_shared<std::optional<T>>();
            co_await detail::abandon_at_limit(detail::store_shared(std::move(op), out), ns);
            co_return std::move(**out);
        }
    } else if constexpr (std::is_void_v<T>) {
        co_await detail::race_with_timer(std::move(op), ns);
    } else {
        std::optional<T> out;
        co_await detail::race_with_timer(detail::store_into(std::move(op), &out), ns);
        co_return std::move(*out);
    }
}

}  // namespace sensor
