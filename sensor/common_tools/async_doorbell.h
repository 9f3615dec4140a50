#pragma once
// A doorbell one coroutine waits on: `wait` returns when `ring` is called from any thread,
// or after at most the given time. A ring while nobody waits is kept for the next wait,
// so an arrival between a check and the wait is never slept through. One waiter at a
// time, on a single-threaded executor.
//
// A ring is one write to an eventfd and takes no lock: the waiter's loop wakes from its
// own poll. Posting to the waiter's loop instead held a lock (ours, then the loop's)
// while waking it, and the woken thread, often preempting the ringer on its CPU, only ran
// into that lock and went back to sleep: four thread switches per ring instead of one.
#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

namespace sensor {

class AsyncDoorbell : public std::enable_shared_from_this<AsyncDoorbell> {
public:
    // Throws std::system_error when no eventfd can be made.
    static std::shared_ptr<AsyncDoorbell> create();
    ~AsyncDoorbell();
    AsyncDoorbell(const AsyncDoorbell&) = delete;
    AsyncDoorbell& operator=(const AsyncDoorbell&) = delete;

    // Wakes the waiter, or the next one if none waits now.
    void ring();

    // Returns on a ring or when `at_most` has passed, whichever is first.
    asio::awaitable<void> wait(std::chrono::nanoseconds at_most);

    struct Waiter;

private:
    explicit AsyncDoorbell(int event_fd) : _event_fd(event_fd) {}

    // Takes every ring kept so far; true when there was one.
    bool take_rings();

    const int _event_fd;
    // The wait in progress; touched only on the waiter's executor.
    Waiter* _waiter = nullptr;
    uint64_t _wait_count = 0;
};

}  // namespace sensor
