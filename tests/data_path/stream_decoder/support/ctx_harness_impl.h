/*
 * Drives one context operation to its end on the calling thread, alternating short turns of the
 * command loop with drains of the client loop, because an operation may wait for work on both.
 */
#pragma once
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace sensor::test {

template <typename T>
T CtxHarness::run(asio::awaitable<T> op) {
    auto fut = asio::co_spawn(cmd_loop, std::move(op), asio::use_future);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("operation did not complete");
        cmd_loop.restart();
        cmd_loop.run_for(std::chrono::milliseconds(5));
        client->loop->drain();
    }
    // Rethrows whatever the operation threw.
    return fut.get();
}

}  // namespace sensor::test
