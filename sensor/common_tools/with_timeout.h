#pragma once
// Runs an operation under a time limit: when the limit passes first, the operation is
// cancelled on its own loop (the loop running the awaiting coroutine), awaited until it
// has ended, and TimeoutError is thrown. The operation's own result or error passes
// through unchanged.
#include "sensor/common_tools/future.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <type_traits>

namespace sensor {

namespace detail {
asio::awaitable<void> race_with_timer(asio::awaitable<void> op, std::chrono::nanoseconds limit);

template <typename T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>* out) {
    out->emplace(co_await std::move(op));
}
}  // namespace detail

template <typename T, typename Rep, typename Period>
asio::awaitable<T> with_timeout(asio::awaitable<T> op, std::chrono::duration<Rep, Period> limit) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
    if constexpr (std::is_void_v<T>) {
        co_await detail::race_with_timer(std::move(op), ns);
    } else {
        std::optional<T> out;
        co_await detail::race_with_timer(detail::store_into(std::move(op), &out), ns);
        co_return std::move(*out);
    }
}

}  // namespace sensor
