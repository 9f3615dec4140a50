// The doorbell ends a wait on a ring from another thread, keeps a ring that came before
// the wait, otherwise waits out its bound, and outlives the loops that waited on it.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "sensor/base/common_tools/async_doorbell.h"
#include "tests/base/common_tools/held_hand_over.h"

namespace sensor {
namespace {
using namespace std::chrono_literals;

constexpr auto kNeverOnItsOwn = std::chrono::hours(1);

TEST(AsyncDoorbell, RingFromAnotherThreadEndsTheWaitAndAnEarlierRingIsKept) {
    asio::io_context io;
    auto bell = AsyncDoorbell::create();
    std::promise<void> waiting;
    auto waits = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            bell->ring();  // before any wait: the first wait returns at once
            co_await bell->wait(kNeverOnItsOwn);
            waiting.set_value();
            co_await bell->wait(kNeverOnItsOwn);  // ended by the other thread's ring
        },
        asio::use_future);
    std::thread ringer([&] {
        waiting.get_future().wait();
        bell->ring();
    });
    std::thread loop([&] { io.run(); });
    // A guard against a hang, far beyond any machine's delay; a missed ring waits an hour.
    const bool ended = waits.wait_for(60s) == std::future_status::ready;
    if (!ended) {
        io.stop();  // lets the test end and report
    }
    ringer.join();
    loop.join();
    EXPECT_TRUE(ended);
}

TEST(AsyncDoorbell, WaitWithoutRingEndsAtItsBound) {
    asio::io_context io;
    auto bell = AsyncDoorbell::create();
    auto waits = asio::co_spawn(io, bell->wait(0ms), asio::use_future);
    io.run();  // returns only once the wait is over
    EXPECT_EQ(waits.wait_for(0s), std::future_status::ready);
}

// A loop that ends while its coroutine still waits takes nothing of the doorbell with it:
// later rings are kept for a wait on another loop, which takes them all at once.
TEST(AsyncDoorbell, OutlivesALoopThatEndedMidWait) {
    auto bell = AsyncDoorbell::create();
    {
        asio::io_context io;
        asio::co_spawn(io, bell->wait(kNeverOnItsOwn), asio::detached);
        io.run_for(20ms);  // the wait is in progress; the loop and its frame then go
        ASSERT_FALSE(io.stopped());
    }
    bell->ring();
    bell->ring();
    asio::io_context io;
    bool second_wait_ended_on_its_bound = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await bell->wait(kNeverOnItsOwn);  // the kept rings
            const auto before = std::chrono::steady_clock::now();
            co_await bell->wait(1ms);  // both were taken: only the bound ends this one
            second_wait_ended_on_its_bound = std::chrono::steady_clock::now() - before >= 1ms;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(second_wait_ended_on_its_bound);
}

// A ring from another thread is on its way into the loop of the wait while that loop is
// destroyed: the loop's destruction waits for it, and it touches nothing torn down.
TEST(AsyncDoorbell, RingRacingTheWaitingLoopsDestructionTouchesNothing) {
    auto gate = std::make_shared<testing::HandOverGate>();
    auto context = std::make_unique<asio::io_context>();
    auto bell = AsyncDoorbell::create();
    asio::co_spawn(testing::GatedExecutor<asio::io_context::executor_type>{context->get_executor(), gate},
                   bell->wait(kNeverOnItsOwn), asio::detached);
    context->poll();  // the wait is in progress

    EXPECT_FALSE(testing::loop_destroyed_during_held_hand_over(context, gate, [&] { bell->ring(); }));
}

// Runs a function when its loop shuts down, after the services created later than it.
struct OnShutdown : asio::execution_context::service {
    static asio::execution_context::id id;
    OnShutdown(asio::execution_context& context, std::function<void()> fn)
        : asio::execution_context::service(context), fn(std::move(fn)) {}
    void shutdown() override { fn(); }
    std::function<void()> fn;
};
asio::execution_context::id OnShutdown::id;

// Once the waiting loop has begun to shut down, with the wait still in progress, a ring
// posts nothing into it: its queue is soon emptied without a lock.
TEST(AsyncDoorbell, RingOnceTheWaitingLoopShutsDownPostsNothing) {
    auto gate = std::make_shared<testing::HandOverGate>();
    gate->released = true;  // hand-overs from the held thread are only counted
    auto context = std::make_unique<asio::io_context>();
    auto bell = AsyncDoorbell::create();
    // A timer first, so that the reactor, which ends the waiting frame when it shuts down,
    // shuts down after the ring.
    { asio::steady_timer earlier(*context); }
    asio::make_service<OnShutdown>(*context, [&] {
        {
            std::lock_guard lock(gate->mutex);
            gate->held_thread = std::this_thread::get_id();
        }
        bell->ring();
        // Asio's own post of the waiting frame's unwinding, later in the shut-down, is not counted.
        std::lock_guard lock(gate->mutex);
        gate->held_thread = {};
    });
    asio::co_spawn(testing::GatedExecutor<asio::io_context::executor_type>{context->get_executor(), gate},
                   bell->wait(kNeverOnItsOwn), asio::detached);
    context->poll();  // the wait is in progress
    context.reset();
    std::lock_guard lock(gate->mutex);
    EXPECT_FALSE(gate->entered);
}

}  // namespace
}  // namespace sensor
