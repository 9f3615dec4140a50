#pragma once
// Running an operation on another thread's event loop and awaiting it from this one.
#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

namespace sensor {

class EventLoop;

// Starts `op` on `target` and waits, without blocking the awaiting loop, at most `limit`
// for it. When the limit passes first the operation is cancelled on its own loop and
// TimeoutError is thrown; the operation's own error passes through.
asio::awaitable<void> run_on_loop(std::shared_ptr<EventLoop> target, asio::awaitable<void> op,
                                  std::chrono::milliseconds limit);

// Waits `duration` on the awaiting loop.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

}  // namespace sensor
