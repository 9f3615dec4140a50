/*
 * Passes a value, an error or a cancellation from a producer to whoever waits on the same future,
 * and pins the rules both sides rely on. The first outcome is final, a waiting get() rethrows a
 * failure, and the effect of cancel() depends on whether the work has begun and whether a
 * canceller is installed. Callbacks are tested last, for the thread they run on and for what
 * happens when one throws.
 */
#include "sensor/base/common_tools/future.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sensor::CancelledError;
using sensor::Future;
using sensor::TimeoutError;

TEST(Future, TimedWaitAndOutcomeOnAnotherThread) {
    auto f = Future<std::string>::create();
    EXPECT_FALSE(f.wait_for(1ms));
    EXPECT_THROW(f.get(1ms), TimeoutError);

    // The thread works on a copy of `f`, yet its result reaches the original: copies share one
    // outcome.
    std::thread producer([f]() mutable { f.set_result("done"); });
    EXPECT_EQ(f.get(), "done");
    producer.join();
    EXPECT_TRUE(f.done());
    EXPECT_FALSE(f.cancelled());
    EXPECT_EQ(f.exception(), nullptr);
    EXPECT_FALSE(f.set_result("again"));  // the first outcome stands
    EXPECT_FALSE(f.cancel());
    EXPECT_EQ(f.get(), "done");
}

TEST(Future, FailureAndCancellationAreRethrown) {
    auto failed = Future<int>::create();
    failed.set_exception(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_THROW(failed.get(), std::runtime_error);
    EXPECT_EQ(sensor::failure_text(failed.exception()), "boom");

    auto cancelled = Future<void>::create();
    EXPECT_TRUE(cancelled.cancel());  // pending and no producer hook: cancelled at once
    EXPECT_TRUE(cancelled.done());
    EXPECT_TRUE(cancelled.cancelled());
    EXPECT_THROW(cancelled.get(), CancelledError);
    EXPECT_TRUE(sensor::is_cancellation(cancelled.exception()));
    EXPECT_EQ(sensor::failure_text(cancelled.exception()), "");

    auto running = Future<int>::create();
    EXPECT_TRUE(running.set_running_or_notify_cancel());
    EXPECT_FALSE(running.cancel());  // too late without a producer hook

    auto hooked = Future<int>::create();
    bool asked = false;
    // With a canceller installed, cancel() runs it on the calling thread and returns true, but
    // that is a request and not yet an outcome.
    hooked.set_canceller([&] { asked = true; });
    EXPECT_TRUE(hooked.cancel());
    EXPECT_TRUE(asked);
    EXPECT_FALSE(hooked.done());  // the producer decides how it ends
}

TEST(Future, CallbacksRunOnCompletingThreadOrAtOnce) {
    auto f = Future<int>::create();
    std::thread::id ran_on;
    int seen = 0;
    f.add_done_callback([&](const Future<int>& done) {
        ran_on = std::this_thread::get_id();
        seen = done.get();
    });
    std::thread::id producer_id;
    std::thread producer([&] {
        producer_id = std::this_thread::get_id();
        f.set_result(5);
    });
    // Joining first orders the callback's writes to the plain variables before the reads below.
    producer.join();
    EXPECT_EQ(ran_on, producer_id);
    EXPECT_EQ(seen, 5);

    bool late = false;
    f.add_done_callback([&] { late = true; });
    EXPECT_TRUE(late);  // already done: ran on this thread before returning

    // A throwing callback neither stops the others nor reaches the producer.
    auto g = Future<void>::create();
    int count = 0;
    g.add_done_callback([] { throw std::runtime_error("callback"); });
    g.add_done_callback([&] { ++count; });
    // The future reports success although its first callback threw, and the count of 1 shows the
    // second still ran.
    EXPECT_TRUE(g.set_result());
    EXPECT_EQ(count, 1);
}

}  // namespace
