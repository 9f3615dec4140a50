#include "sensor/base/common_tools/await_future.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/run_on_loop.h"
#include "sensor/base/common_tools/with_timeout.h"
#include "tests/base/common_tools/held_hand_over.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sensor::EventLoop;
using sensor::Future;

// A loop on its own thread, stopped and joined at the end of the test.
struct RunningLoop {
    std::shared_ptr<EventLoop> loop = EventLoop::create("test");
    sensor::DaemonThread thread = sensor::start_loop_thread(loop, "test loop");
    ~RunningLoop() {
        loop->stop();
        thread.join_for(2s);
    }
};

// Where and how an operation ended.
struct Trace {
    std::atomic<bool> started{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> on_loop_thread{false};
};

asio::awaitable<int> sleep_then(std::chrono::milliseconds d, int value, std::shared_ptr<Trace> trace = nullptr) {
    if (trace) trace->started = true;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (...) {
        if (trace) {
            trace->cancelled = sensor::is_cancellation(std::current_exception());
            auto current = EventLoop::current();
            trace->on_loop_thread = current && current->in_loop_thread();
        }
        throw;
    }
    co_return value;
}

asio::awaitable<int> fail_now() {
    throw std::runtime_error("op failed");
    co_return 0;
}

TEST(EventLoop, PostAndSpawnRunOnTheLoopThread) {
    RunningLoop r;
    for (int i = 0; i < 200 && !r.loop->is_running(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(r.loop->is_running());
    EXPECT_EQ(EventLoop::current(), nullptr);

    auto seen = Future<bool>::create();
    r.loop->post([&] { seen.set_result(EventLoop::current() == r.loop && r.loop->in_loop_thread()); });
    EXPECT_TRUE(seen.get(2s));
    EXPECT_EQ(r.loop->submit([&] { return r.loop->in_loop_thread() ? 6 : -1; }).get(2s), 6);
    EXPECT_EQ(r.loop->spawn(sleep_then(1ms, 7)).get(2s), 7);
    EXPECT_THROW(r.loop->spawn(fail_now()).get(2s), std::runtime_error);
    EXPECT_THROW(r.loop->spawn(asio::awaitable<int>{}), sensor::NotAnOperationError);
    EXPECT_EQ(r.loop->unfinished_task_count(), 0u);
}

TEST(EventLoop, CancellingTheFutureReachesTheOperationOnItsLoop) {
    RunningLoop r;
    auto trace = std::make_shared<Trace>();
    auto f = r.loop->spawn(sleep_then(60s, 1, trace));
    EXPECT_TRUE(f.cancel());
    EXPECT_TRUE(f.wait_for(2s));
    EXPECT_TRUE(f.cancelled());
    EXPECT_TRUE(trace->cancelled);
    EXPECT_TRUE(trace->on_loop_thread);

    auto a = r.loop->spawn(sleep_then(60s, 1));
    auto b = r.loop->spawn(sleep_then(60s, 2));
    r.loop->cancel_all_tasks();
    EXPECT_THROW(a.get(2s), sensor::CancelledError);
    EXPECT_THROW(b.get(2s), sensor::CancelledError);
}

// A cancellation the loop handles after a task is registered (it already counts as
// unfinished) but before the task first runs ends it as cancelled, without running it.
TEST(EventLoop, ATaskCancelledBeforeItsStartNeverRuns) {
    RunningLoop r;
    r.loop->set_spawn_hook_for_tests([loop = r.loop.get()] {
        EXPECT_EQ(loop->unfinished_task_count(), 1u);
        loop->cancel_all_tasks();
        loop->submit([] { return 0; }).get(60s);  // the loop has handled the cancellation
    });
    auto trace = std::make_shared<Trace>();
    auto f = r.loop->spawn(sleep_then(60s, 1, trace));
    r.loop->set_spawn_hook_for_tests({});
    ASSERT_TRUE(f.wait_for(30s));
    EXPECT_TRUE(f.cancelled());
    EXPECT_FALSE(trace->started);
    EXPECT_EQ(r.loop->unfinished_task_count(), 0u);
    EXPECT_EQ(r.loop->spawn(sleep_then(1ms, 2)).get(60s), 2);  // later tasks run as ever
}

TEST(EventLoop, StopIsQueuedBehindPostedWorkAndTheLoopCanRunAgain) {
    auto loop = EventLoop::create();
    std::vector<int> ran;
    loop->post([&] { ran.push_back(1); });
    loop->stop();
    loop->post([&] { ran.push_back(2); });
    sensor::start_loop(loop);  // returns at the stop
    EXPECT_EQ(ran, std::vector<int>{1});
    EXPECT_FALSE(loop->is_running());

    loop->stop();
    sensor::start_loop(loop);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(EventLoop, AThrowingCallbackDoesNotEndTheLoop) {
    RunningLoop r;
    r.loop->post([] { throw std::runtime_error("bad callback"); });
    EXPECT_EQ(r.loop->submit([] { return 1; }).get(2s), 1);
    EXPECT_TRUE(r.loop->is_running());
    EXPECT_TRUE(r.thread.is_alive());
}

TEST(EventLoop, ClosedLoopRefusesWork) {
    auto loop = EventLoop::create();
    loop->close();
    EXPECT_TRUE(loop->is_closed());
    EXPECT_FALSE(loop->try_post([] {}));
    try {
        loop->post([] {});
        FAIL();
    } catch (const sensor::LoopClosedError& e) {
        EXPECT_STREQ(e.what(), "Event loop is closed");
    }
    EXPECT_THROW(loop->spawn(sleep_then(1ms, 1)), sensor::LoopClosedError);
}

TEST(EventLoop, DestroyingALoopCancelsItsUnfinishedTasks) {
    auto loop = EventLoop::create();
    auto f = loop->spawn(sleep_then(1ms, 1));
    loop.reset();  // never run
    EXPECT_TRUE(f.done());
    EXPECT_TRUE(f.cancelled());
}

TEST(WithTimeout, CancelsTheOperationOnItsOwnLoopAtTheLimit) {
    RunningLoop r;
    auto trace = std::make_shared<Trace>();
    auto f = r.loop->spawn(sensor::with_timeout(sleep_then(60s, 1, trace), 20ms));
    EXPECT_THROW(f.get(2s), sensor::TimeoutError);
    EXPECT_FALSE(f.cancelled());  // a time-out is a failure, not a cancellation
    EXPECT_TRUE(trace->cancelled);
    EXPECT_TRUE(trace->on_loop_thread);
}

TEST(WithTimeout, PassesResultsAndErrorsWithoutWaitingForTheLimit) {
    RunningLoop r;
    EXPECT_EQ(r.loop->spawn(sensor::with_timeout(sleep_then(1ms, 3), 60s)).get(2s), 3);
    // A failing operation ends the race at once, long before its limit.
    auto failed = r.loop->spawn(sensor::with_timeout(fail_now(), 60s));
    ASSERT_TRUE(failed.wait_for(2s));
    EXPECT_EQ(sensor::failure_text(failed.exception()), "op failed");
}

TEST(WithTimeout, OutsideCancellationIsNotATimeout) {
    RunningLoop r;
    auto trace = std::make_shared<Trace>();
    auto f = r.loop->spawn(sensor::with_timeout(sleep_then(60s, 1, trace), 60s));
    f.cancel();
    ASSERT_TRUE(f.wait_for(2s));
    EXPECT_TRUE(f.cancelled());
    EXPECT_TRUE(trace->cancelled);
}

// A coroutine on one loop waits for work finishing on another thread.
TEST(AwaitFuture, WakesOnCompletionTimesOutAndPassesCancellation) {
    RunningLoop r;
    auto produced = Future<int>::create();
    auto waiting = r.loop->spawn(sensor::await_future(produced, 60s));
    auto other = r.loop->submit([] { return 1; });
    EXPECT_EQ(other.get(2s), 1);  // the loop is not blocked by the wait
    std::thread([produced]() mutable { produced.set_result(8); }).join();
    EXPECT_EQ(waiting.get(2s), 8);

    auto never = Future<int>::create();
    EXPECT_THROW(r.loop->spawn(sensor::await_future(never, 10ms)).get(2s), sensor::TimeoutError);
    EXPECT_FALSE(never.done());

    auto failed = Future<void>::create();
    failed.set_exception(std::make_exception_ptr(std::runtime_error("late")));
    EXPECT_THROW(r.loop->spawn(sensor::await_future(failed)).get(2s), std::runtime_error);

    auto waiter = r.loop->spawn(sensor::await_future(never));
    waiter.cancel();
    ASSERT_TRUE(waiter.wait_for(2s));
    EXPECT_TRUE(waiter.cancelled());
}

// True once `pred` holds, within two seconds: the cancel of an operation is posted to its
// loop, and the operation's own ending comes a few handlers later.
template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
    return pred();
}

// One loop hands an operation to another and waits for it there.
TEST(RunOnLoop, RunsOnTheTargetPassesOutcomesAndCancelsThereAtTheLimit) {
    RunningLoop caller;
    RunningLoop target;
    auto where = std::make_shared<std::shared_ptr<EventLoop>>();
    auto report_loop = [](std::shared_ptr<std::shared_ptr<EventLoop>> out) -> asio::awaitable<int> {
        *out = EventLoop::current();
        co_return 5;
    };
    EXPECT_EQ(caller.loop->spawn(sensor::run_on_loop(target.loop, report_loop(where), 60s)).get(2s), 5);
    EXPECT_EQ(*where, target.loop);

    auto failed = caller.loop->spawn(sensor::run_on_loop(target.loop, fail_now(), 60s));
    ASSERT_TRUE(failed.wait_for(2s));  // at once, not at the limit
    EXPECT_EQ(sensor::failure_text(failed.exception()), "op failed");

    auto slow = std::make_shared<Trace>();
    EXPECT_THROW(caller.loop->spawn(sensor::run_on_loop(target.loop, sleep_then(60s, 1, slow), 20ms)).get(2s),
                 sensor::TimeoutError);
    // The trace records the cancellation first, then where it ran.
    EXPECT_TRUE(eventually([&] { return slow->on_loop_thread.load(); }));
    EXPECT_TRUE(slow->cancelled);

    // The awaiting coroutine's own cancellation reaches the operation too, and is no time-out.
    auto abandoned = std::make_shared<Trace>();
    auto waiter = caller.loop->spawn(sensor::run_on_loop(target.loop, sleep_then(60s, 1, abandoned), 60s));
    ASSERT_TRUE(caller.loop->submit([] {}).wait_for(2s));  // the operation has been handed over
    waiter.cancel();
    ASSERT_TRUE(waiter.wait_for(2s));
    EXPECT_TRUE(waiter.cancelled());
    EXPECT_TRUE(eventually([&] { return abandoned->cancelled.load(); }));
}

TEST(AwaitDone, LeavesTheOutcomeInTheFutureAndEndsOnCancellation) {
    RunningLoop r;
    auto failing = Future<int>::create();
    auto waiting = r.loop->spawn(sensor::await_done(failing));
    failing.set_exception(std::make_exception_ptr(std::runtime_error("kept")));
    EXPECT_NO_THROW(waiting.get(2s));  // the failure stays in the future it belongs to

    auto never = Future<int>::create();
    auto waiter = r.loop->spawn(sensor::await_done(never));
    waiter.cancel();
    ASSERT_TRUE(waiter.wait_for(2s));
    EXPECT_TRUE(waiter.cancelled());
    EXPECT_FALSE(never.done());
}

// A future completed after the loop that awaited it is gone must not reach for that loop.
TEST(AwaitDone, CompletionAfterTheAwaitingLoopIsGoneTouchesNothing) {
    auto produced = Future<int>::create();
    {
        RunningLoop r;
        auto waiter = r.loop->spawn(sensor::await_done(produced));
        ASSERT_TRUE(r.loop->submit([] {}).wait_for(2s));  // the wait has begun
        EXPECT_FALSE(waiter.done());
    }  // loop stopped, its thread joined, the loop and the waiting coroutine destroyed
    produced.set_result(1);
    EXPECT_TRUE(produced.done());
}


// The loop that awaits a future is destroyed while the future's completion is on its way
// to that loop: the completion must not reach a loop that has been torn down.
TEST(AwaitDone, CompletionRacingTheAwaitingLoopsDestructionTouchesNothing) {
    auto gate = std::make_shared<sensor::testing::HandOverGate>();
    auto context = std::make_unique<asio::io_context>();
    auto produced = Future<int>::create();
    asio::co_spawn(sensor::testing::GatedExecutor<asio::io_context::executor_type>{context->get_executor(), gate},
                   sensor::await_done(produced), asio::detached);
    context->poll();  // the coroutine waits, its done-callback registered

    EXPECT_FALSE(sensor::testing::loop_destroyed_during_held_hand_over(context, gate, [&] { produced.set_result(1); }));
    EXPECT_TRUE(produced.done());
}

}  // namespace
