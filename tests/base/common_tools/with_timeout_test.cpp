// The abandoning time-out: gives up at the limit even when the operation ignores its
// cancellation, where the default time-out waits for the operation to end.
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/with_timeout.h"

#include <gtest/gtest.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sensor::TimeoutPolicy;

struct RunningLoop {
    std::shared_ptr<sensor::EventLoop> loop = sensor::EventLoop::create("timeout test");
    sensor::DaemonThread thread = sensor::start_loop_thread(loop, "timeout test");
    ~RunningLoop() {
        loop->stop();
        thread.join_for(2s);
    }
};

// An operation that notes a cancellation and keeps going until it is released.
struct Stubborn {
    std::atomic<bool> release{false};
    std::atomic<bool> saw_cancel{false};
    std::atomic<bool> finished{false};
};

asio::awaitable<int> stubborn(std::shared_ptr<Stubborn> s) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await asio::this_coro::executor;
    while (!s->release) {
        asio::steady_timer tick(ex, 1ms);
        std::error_code ec;
        co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // A cancellation that arrives between two waits is only recorded in the state.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (ec == asio::error::operation_aborted || state.cancelled() != asio::cancellation_type::none)
            s->saw_cancel = true;
    }
    s->finished = true;
    co_return 5;
}

asio::awaitable<int> value_after(std::chrono::milliseconds d, int value) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
    co_return value;
}

asio::awaitable<void> fail_now() {
    throw std::runtime_error("op failed");
    co_return;
}

bool eventually(const std::atomic<bool>& flag) {
    for (int i = 0; i < 2000 && !flag; ++i) std::this_thread::sleep_for(1ms);
    return flag;
}

TEST(WithTimeoutAbandon, GivesUpAtTheLimitOnAnOperationThatIgnoresCancellation) {
    RunningLoop r;
    auto s = std::make_shared<Stubborn>();
    auto f = r.loop->spawn(sensor::with_timeout(stubborn(s), 20ms, TimeoutPolicy::abandon));
    EXPECT_THROW(f.get(2s), sensor::TimeoutError);
    EXPECT_FALSE(f.cancelled());
    EXPECT_TRUE(eventually(s->saw_cancel));  // told to cancel, on its own loop
    EXPECT_FALSE(s->finished);

    // Its late result lands in storage it shares, not in the caller's frame.
    s->release = true;
    EXPECT_TRUE(eventually(s->finished));
}

TEST(WithTimeoutAbandon, DefaultPolicyWaitsForTheSameOperation) {
    RunningLoop r;
    auto s = std::make_shared<Stubborn>();
    auto f = r.loop->spawn(sensor::with_timeout(stubborn(s), 20ms));
    EXPECT_TRUE(eventually(s->saw_cancel));
    EXPECT_FALSE(f.wait_for(50ms));
    s->release = true;
    EXPECT_EQ(f.get(2s), 5);  // it finished after all, so it reports its result
}

TEST(WithTimeoutAbandon, PassesResultsErrorsAndOutsideCancellation) {
    RunningLoop r;
    EXPECT_EQ(r.loop->spawn(sensor::with_timeout(value_after(1ms, 3), 60s, TimeoutPolicy::abandon)).get(2s), 3);
    auto failed = r.loop->spawn(sensor::with_timeout(fail_now(), 60s, TimeoutPolicy::abandon));
    ASSERT_TRUE(failed.wait_for(2s));
    EXPECT_EQ(sensor::failure_text(failed.exception()), "op failed");

    auto s = std::make_shared<Stubborn>();
    auto cancelled = r.loop->spawn(sensor::with_timeout(stubborn(s), 60s, TimeoutPolicy::abandon));
    cancelled.cancel();
    ASSERT_TRUE(cancelled.wait_for(2s));
    EXPECT_TRUE(cancelled.cancelled());  // a cancellation, not a time-out
    EXPECT_TRUE(eventually(s->saw_cancel));
    EXPECT_FALSE(s->finished);
    s->release = true;
    EXPECT_TRUE(eventually(s->finished));
}

}  // namespace
