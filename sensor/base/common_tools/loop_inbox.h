#pragma once
// Hand-overs into one loop from another thread (a radio's transport, a simulated clock):
// what is posted queues here and one handler on the loop runs all that is there, in the
// order it was posted, so a burst (every notification of one connection event) wakes the
// loop once.
//
// The wake-up is a write to an eventfd the loop keeps a read pending on, not an Asio post.
// Asio wakes a loop that sleeps in its reactor while it holds the loop's scheduler lock; the
// woken loop, often run at once on the waker's CPU, finds that lock held, sleeps on it and is
// woken a second time, and the waker is preempted twice. The eventfd write takes no lock the
// loop needs. The pending read does not count as the loop's outstanding work, so `run()`
// still returns once nothing else is left; a hand-over counts as work while its handler runs.
// The first hand-over arms the read through a plain post (as does every one if the eventfd
// cannot be had). Windows has no eventfd and needs none: there Asio's loop waits on an I/O
// completion port, and a post queues a completion without the scheduler lock, so every
// wake-up is a post.
//
// For a loop run by one thread. The loop's io_context may go before the posters do, so nothing keeps a bare handle on it:
// the inbox is turned off when the context starts to shut down, and a post is then refused.
#include <asio/io_context.hpp>
#ifndef _WIN32
#include <asio/posix/stream_descriptor.hpp>
#endif

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace sensor {

class LoopInbox : public std::enable_shared_from_this<LoopInbox> {
public:
    // A wake-up handed to the caller to run later (see post).
    using WakeLater = std::function<void(std::function<void()> wake)>;

    // The one inbox of `loop`.
    static std::shared_ptr<LoopInbox> of(asio::io_context& loop);

    // Queues `fn` for the loop; false once the loop has shut down. The loop is woken unless a
    // wake-up is already on its way; with `wake_later`, that wake-up is handed to it instead,
    // so the caller can hold it back (the simulated clock, to the end of its instant).
    bool post(std::function<void()> fn, const WakeLater& wake_later = {});

    // Made by `of`, the one way to an inbox.
    explicit LoopInbox(asio::io_context& loop);
    ~LoopInbox();
    LoopInbox(const LoopInbox&) = delete;
    LoopInbox& operator=(const LoopInbox&) = delete;

    // Turns the inbox off and drops what waits; called as the loop's context shuts down.
    void detach();

private:
    void wake();
    void run_inbox();
    // Puts the eventfd read in place (on the loop); a read that ends unarmed is not renewed.
    void arm();
    void on_readable(const std::error_code& ec);
    // What a throwing item left unrun goes first in the next handler.
    void requeue(std::vector<std::function<void()>>& batch, size_t from);

    std::shared_mutex _alive;  // guards _loop and the eventfd: shared by wakers, whole by detach
    asio::io_context* _loop;
#ifdef _WIN32
    struct NoWakeFd {};
    std::optional<NoWakeFd> _wake_fd;  // never set: wake-ups are posts
#else
    std::optional<asio::posix::stream_descriptor> _wake_fd;  // unset without an eventfd
#endif
    std::atomic<bool> _armed{false};  // set on the loop once its read is pending
    std::array<uint8_t, 16> _read_buffer{};  // longer than the counter, so a read ends the readiness

    std::mutex _mu;  // the rest
    bool _detached = false;
    std::vector<std::function<void()>> _inbox;
    std::vector<std::function<void()>> _spare;
    bool _wake_pending = false;
};

}  // namespace sensor
