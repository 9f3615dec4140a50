#pragma once
// An executor that can hold up work handed to it from one chosen thread, so a test can stop
// a cross-thread post right inside its hand-over to a loop, and destroy the loop meanwhile.
#include <asio/execution.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace sensor::testing {

struct HandOverGate {
    std::mutex mutex;
    std::condition_variable cv;
    std::thread::id held_thread;
    bool entered = false;
    bool released = false;
};

template <typename Inner>
struct GatedExecutor {
    Inner inner;
    std::shared_ptr<HandOverGate> gate;

    template <typename F>
    void execute(F&& f) const {
        {
            std::unique_lock lock(gate->mutex);
            if (std::this_thread::get_id() == gate->held_thread) {
                gate->entered = true;
                gate->cv.notify_all();
                gate->cv.wait(lock, [&] { return gate->released; });
            }
        }
        asio::execution::execute(inner, std::forward<F>(f));
    }
    template <typename P>
    auto query(const P& p) const -> decltype(asio::query(inner, p)) {
        return asio::query(inner, p);
    }
    template <typename P>
    auto require(const P& p) const -> GatedExecutor<std::decay_t<decltype(asio::require(inner, p))>> {
        return {asio::require(inner, p), gate};
    }
    template <typename P>
    auto prefer(const P& p) const -> GatedExecutor<std::decay_t<decltype(asio::prefer(inner, p))>> {
        return {asio::prefer(inner, p), gate};
    }
    friend bool operator==(const GatedExecutor& a, const GatedExecutor& b) noexcept {
        return a.inner == b.inner && a.gate == b.gate;
    }
    friend bool operator!=(const GatedExecutor& a, const GatedExecutor& b) noexcept { return !(a == b); }
};

// Runs `hand_over` on a thread of its own whose post into the loop is held, destroys
// `context` while it is held, then lets it go. True when the destruction finished while
// the post was held: a sound loop waits for a post in progress, so it should not.
inline bool loop_destroyed_during_held_hand_over(std::unique_ptr<asio::io_context>& context,
                                                 const std::shared_ptr<HandOverGate>& gate,
                                                 const std::function<void()>& hand_over) {
    using namespace std::chrono_literals;
    std::thread poster([&] {
        {
            std::lock_guard lock(gate->mutex);
            gate->held_thread = std::this_thread::get_id();
        }
        hand_over();
    });
    {
        std::unique_lock lock(gate->mutex);
        gate->cv.wait(lock, [&] { return gate->entered; });
    }
    // A sound loop's destruction waits for the held post, so give up waiting after a while.
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        context.reset();
        destroyed = true;
    });
    for (int i = 0; i < 200 && !destroyed; ++i) std::this_thread::sleep_for(2ms);
    const bool destroyed_while_held = destroyed;
    {
        std::lock_guard lock(gate->mutex);
        gate->released = true;
        gate->cv.notify_all();
    }
    poster.join();
    destroyer.join();
    return destroyed_while_held;
}

}  // namespace sensor::testing
