#pragma once
// A doorbell one coroutine waits on: `wait` returns when `ring` is called from any thread,
// or after at most the given time. A ring while nobody waits is kept for the next wait,
// so an arrival between a check and the wait is never slept through. One waiter at a time.
#include <chrono>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

namespace sensor {

class AsyncDoorbell : public std::enable_shared_from_this<AsyncDoorbell> {
public:
    static std::shared_ptr<AsyncDoorbell> create();

    // Wakes the waiter, or the next one if none waits now.
    void ring();

    // Returns on a ring or when `at_most` has passed, whichever is first.
    asio::awaitable<void> wait(std::chrono::nanoseconds at_most);

    struct Waiter;

private:
    AsyncDoorbell() = default;

    std::mutex _mutex;
    bool _rung = false;
    Waiter* _waiter = nullptr;  // the wait in progress, if any
};

}  // namespace sensor
