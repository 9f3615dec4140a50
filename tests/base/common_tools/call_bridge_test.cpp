#include "sensor/base/common_tools/call_bridge.h"

#include <gtest/gtest.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sensor::DaemonThread;
using sensor::EventLoop;
using sensor::Future;
using sensor::common_tools::CallBridge;
using Clock = std::chrono::steady_clock;

// A bridge of its own per test, with short intervals, its own terminated flag and
// its log lines captured.
struct BridgeTest : ::testing::Test {
    static constexpr auto kPeriod = 40ms;
    // The limit of a call that ends by itself (a result or a failure): never reached, even on a
    // loaded machine, so a call that comes back before it was not ended by it.
    static constexpr std::chrono::milliseconds kAmpleLimit = 60s;
    std::atomic<bool> terminated{false};
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    CallBridge bridge{CallBridge::Timings{kPeriod, 200ms, 2000ms}, &terminated,
                      [this](CallBridge::Level, std::string_view tag, std::string_view msg) {
                          std::lock_guard lock(lines_mutex);
                          lines.push_back(std::string(tag) + " | " + std::string(msg));
                      }};

    std::vector<std::string> logged() {
        std::lock_guard lock(lines_mutex);
        return lines;
    }
    // Polls for an outcome that follows from what the test did; only a broken run waits long.
    template <typename Pred>
    static bool eventually(Pred pred) {
        for (int i = 0; i < 12000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
        return pred();
    }
    void wait_until_no_running_tasks() {
        for (int i = 0; i < 400 && bridge.running_task_count() != 0; ++i) std::this_thread::sleep_for(5ms);
    }
};

// The application's own loop on its own thread.
struct AppLoop {
    std::shared_ptr<EventLoop> loop = EventLoop::create("app");
    DaemonThread thread = sensor::start_loop_thread(loop, "app loop");
    ~AppLoop() {
        loop->stop();
        thread.join_for(2s);
    }
    template <typename T>
    T run(asio::awaitable<T> op) {
        return loop->spawn(std::move(op)).get(10s);
    }
};

struct Probe {
    std::atomic<bool> started{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
    std::string thread_name;
};

asio::awaitable<int> value_after(std::chrono::milliseconds d, int value, std::shared_ptr<Probe> probe = nullptr) {
    if (probe) {
        probe->thread_name = sensor::this_thread_name();
        probe->started = true;  // the wait below begins before the loop runs anything else
    }
    try {
        if (d.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, d);
            co_await timer.async_wait(asio::use_awaitable);
        }
    } catch (...) {
        if (probe) probe->cancelled = sensor::is_cancellation(std::current_exception());
        throw;
    }
    if (probe) probe->finished = true;
    co_return value;
}

asio::awaitable<int> fails(std::string text) {
    throw std::runtime_error(text);
    co_return 0;
}

asio::awaitable<void> nothing() { co_return; }

// Waits a minute; once cancelled it takes until `release` fires to wind down, then ends by
// that cancellation.
struct WindDown {
    std::atomic<bool> winding_down{false};
    std::shared_ptr<asio::steady_timer> release;  // touched on the loop's thread only
};

asio::awaitable<int> winds_down_until_released(std::shared_ptr<WindDown> w) {
    auto executor = co_await asio::this_coro::executor;
    std::exception_ptr cancellation;
    try {
        asio::steady_timer timer(executor, 60s);
        co_await timer.async_wait(asio::use_awaitable);
        co_return 1;
    } catch (...) {
        cancellation = std::current_exception();
    }
    co_await asio::this_coro::reset_cancellation_state();  // the wind-down is not cut short
    w->release = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    w->winding_down = true;
    std::error_code released;
    co_await w->release->async_wait(asio::redirect_error(asio::use_awaitable, released));
    std::rethrow_exception(cancellation);
}

// Ends cancelled on its loop, as when shut-down cancels the loop's tasks.
asio::awaitable<int> cancelled_by_its_loop(std::shared_ptr<Probe> probe) {
    EventLoop::current()->cancel_all_tasks();
    co_return co_await value_after(60s, 1, probe);
}

// ---- blocking bridge ----

TEST_F(BridgeTest, FirstBlockingCallsStartExactlyOneLoopThread) {
    // Eight plain threads make their first call at the same moment.
    std::vector<std::thread> callers;
    std::vector<std::shared_ptr<Probe>> probes;
    std::atomic<int> results{0};
    for (int i = 0; i < 8; ++i) {
        probes.push_back(std::make_shared<Probe>());
        callers.emplace_back([&, probe = probes.back(), i] {
            if (bridge.sync_call(value_after(0ms, i, probe), kAmpleLimit) == i) ++results;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(results.load(), 8);
    EXPECT_EQ(bridge.own_loops_started(), 1u);
    EXPECT_TRUE(bridge.owns_runloop());
    EXPECT_EQ(bridge.event_thread().name(), "DeviceHub event");
    for (const auto& p : probes) EXPECT_EQ(p->thread_name, "DeviceHub event");

    EXPECT_TRUE(bridge.sync_call(nothing(), kAmpleLimit).has_value());  // no result, still a success
    EXPECT_EQ(bridge.own_loops_started(), 1u);
    EXPECT_TRUE(logged().empty());
    wait_until_no_running_tasks();
    EXPECT_EQ(bridge.running_task_count(), 0u);
}

TEST_F(BridgeTest, BlockingFailuresGiveAbsentAndOneLine) {
    const struct {
        const char* name;
        std::function<asio::awaitable<int>(std::shared_ptr<Probe>)> op;
        std::chrono::milliseconds limit;
        const char* line;
        bool cancelled_on_loop;
    } cases[] = {
        {"error", [](auto) { return fails("device said no"); }, kAmpleLimit,
         "common_tools | sync_call failed: device said no", false},
        {"time-out", [](auto p) { return value_after(60s, 1, p); }, 50ms, "common_tools | sync_call failed: ", true},
        {"cancelled", [](auto p) { return cancelled_by_its_loop(p); }, kAmpleLimit, "common_tools | sync_call failed: ",
         true},
        {"no operation", [](auto) { return asio::awaitable<int>{}; }, kAmpleLimit,
         "common_tools | sync_call failed: an operation was expected, got none", false},
    };
    for (const auto& c : cases) {
        lines.clear();
        auto probe = std::make_shared<Probe>();
        const auto start = Clock::now();
        EXPECT_FALSE(bridge.sync_call(c.op(probe), c.limit).has_value()) << c.name;
        if (c.limit == kAmpleLimit) {
            EXPECT_LT(Clock::now() - start, c.limit) << c.name;  // ended by the failure itself
        }
        EXPECT_EQ(logged(), std::vector<std::string>{c.line}) << c.name;
        wait_until_no_running_tasks();
        EXPECT_EQ(bridge.running_task_count(), 0u) << c.name;
        EXPECT_EQ(probe->cancelled.load(), c.cancelled_on_loop) << c.name;
    }
}

TEST_F(BridgeTest, BlockingCallOnTheLoopsOwnThreadFailsAtOnce) {
    bridge.checkRunLoop();
    auto loop = bridge.runloop();
    // Without the check this would wait out its whole limit and the operation run late.
    auto probe = std::make_shared<Probe>();
    auto outcome = Future<bool>::create();
    Clock::time_point start;
    loop->post([&] {
        start = Clock::now();
        outcome.set_result(bridge.sync_call(value_after(0ms, 1, probe), kAmpleLimit).has_value());
    });
    EXPECT_FALSE(outcome.get(2 * kAmpleLimit));
    EXPECT_LT(Clock::now() - start, kAmpleLimit);
    EXPECT_EQ(logged(),
              std::vector<std::string>{
                  "common_tools | sync_call failed: blocking call made on the thread of the loop that would run it"});
    EXPECT_EQ(bridge.sync_call(value_after(0ms, 5), kAmpleLimit), 5);  // the loop is unharmed
    EXPECT_TRUE(probe->thread_name.empty());                   // never submitted
}

TEST_F(BridgeTest, ExplicitLoopRunsTheOperationAfterTheSharedLoopIsEnsured) {
    AppLoop other;
    auto probe = std::make_shared<Probe>();
    EXPECT_EQ(bridge.sync_call(value_after(0ms, 9, probe), kAmpleLimit, other.loop), 9);
    EXPECT_EQ(probe->thread_name, "app loop");
    EXPECT_EQ(bridge.own_loops_started(), 1u);  // checkRunLoop still started the shared loop
}

// ---- shut-down ----

TEST_F(BridgeTest, TerminateStopsItsOwnLoopAndLaterCallsStartAFreshOne) {
    auto probe = std::make_shared<Probe>();
    bridge.async_exec(value_after(60s, 1, probe));
    auto first_loop = bridge.runloop();
    auto first_thread = bridge.event_thread();

    bridge.Terminate();
    EXPECT_TRUE(terminated);
    EXPECT_FALSE(first_thread.is_alive());
    EXPECT_FALSE(first_loop->is_running());
    EXPECT_TRUE(probe->cancelled);  // its unfinished tasks were cancelled first

    const auto again = Clock::now();
    bridge.Terminate();  // nothing left to stop
    EXPECT_LT(Clock::now() - again, 500ms);

    EXPECT_EQ(bridge.sync_call(value_after(0ms, 4), kAmpleLimit), 4);
    EXPECT_EQ(bridge.own_loops_started(), 2u);
    EXPECT_TRUE(bridge.event_thread().is_alive());
    EXPECT_EQ(bridge.event_thread().name(), "DeviceHub event");
    EXPECT_TRUE(first_loop->is_closed());  // replaced: late submissions to it fail at once
    EXPECT_TRUE(terminated);               // stays set
}

TEST_F(BridgeTest, AdoptedApplicationLoopIsNeverStopped) {
    // First a loop of the kit's own, shut down; then the application's loop is adopted.
    EXPECT_EQ(bridge.sync_call(value_after(0ms, 1), kAmpleLimit), 1);
    bridge.Terminate();

    AppLoop app;
    auto probe = std::make_shared<Probe>();
    auto adopt = [&]() -> asio::awaitable<sensor::common_tools::CallResult<int>> {
        bridge.async_exec(value_after(0ms, 2, probe));
        // Terminated: the operation cannot be done at the first check, so no result.
        co_return co_await bridge.async_call(value_after(0ms, 3), kAmpleLimit);
    };
    EXPECT_FALSE(app.run(adopt()).has_value());
    EXPECT_EQ(bridge.runloop(), app.loop);
    EXPECT_FALSE(bridge.owns_runloop());
    EXPECT_EQ(bridge.own_loops_started(), 1u);
    EXPECT_EQ(app.run(value_after(0ms, 0)), 0);  // lets the handed-over operations finish
    EXPECT_EQ(probe->thread_name, "app loop");
    EXPECT_TRUE(probe->finished);

    bridge.Terminate();
    EXPECT_TRUE(app.loop->is_running());
    EXPECT_EQ(app.run(value_after(1ms, 4)), 4);
    EXPECT_TRUE(logged().empty());
}

// ---- non-blocking bridges ----

TEST_F(BridgeTest, AsyncCallAdoptsTheCallersLoopAndChecksPeriodically) {
    AppLoop app;
    // Immediate: the operation runs on the same thread once the caller first pauses,
    // and is seen at the check after that pause.
    auto started = Clock::now();
    EXPECT_EQ(app.run(bridge.async_call(value_after(0ms, 1), kAmpleLimit)), 1);
    const auto immediate = Clock::now() - started;
    EXPECT_GE(immediate, kPeriod);
    EXPECT_EQ(bridge.own_loops_started(), 0u);
    EXPECT_EQ(bridge.running_task_count(), 0u);

    // Two and a half periods: seen at a later check, after the operation's own time.
    started = Clock::now();
    EXPECT_EQ(app.run(bridge.async_call(value_after(kPeriod * 5 / 2, 2), kAmpleLimit)), 2);
    EXPECT_GE(Clock::now() - started, kPeriod * 5 / 2);

    // The caller's loop keeps serving other work while it waits.
    auto other = app.loop->spawn(value_after(0ms, 3));
    auto waiting = app.loop->spawn(bridge.async_call(value_after(kPeriod * 4, 4), kAmpleLimit));
    EXPECT_EQ(other.get(kAmpleLimit), 3);
    EXPECT_FALSE(waiting.done());
    EXPECT_EQ(waiting.get(kAmpleLimit), 4);
    EXPECT_TRUE(logged().empty());

    // Shut-down leaves the application's loop to the application.
    bridge.Terminate();
    EXPECT_TRUE(app.loop->is_running());
    EXPECT_EQ(app.run(value_after(1ms, 5)), 5);
    EXPECT_EQ(bridge.own_loops_started(), 0u);
}

TEST_F(BridgeTest, AsyncCallFailuresGiveAbsent) {
    AppLoop app;
    auto closed = EventLoop::create();
    closed->close();
    auto on_closed = app.run(bridge.async_call(value_after(0ms, 1), kAmpleLimit, closed));
    EXPECT_FALSE(on_closed.has_value());
    EXPECT_EQ(logged(), std::vector<std::string>{"common_tools | async_call failed: Event loop is closed"});
    EXPECT_EQ(bridge.running_task_count(), 0u);

    lines.clear();
    EXPECT_FALSE(app.run(bridge.async_call(fails("bad frame"), kAmpleLimit)).has_value());
    auto probe = std::make_shared<Probe>();
    EXPECT_FALSE(app.run(bridge.async_call(value_after(60s, 1, probe), 50ms)).has_value());
    EXPECT_TRUE(probe->cancelled);
    EXPECT_FALSE(app.run(bridge.async_call(asio::awaitable<int>{}, kAmpleLimit)).has_value());
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "common_tools | async_call result failed: bad frame",
                            "common_tools | async_call result failed: ",
                            "common_tools | async_call result failed: an operation was expected, got none",
                        }));
}

// Cancelled on its loop by others, the call is absent and silent whenever the cancellation
// lands: before the operation first runs there, while it waits, or after its time limit
// passed while the time-out still waits for it to wind down.
TEST_F(BridgeTest, AsyncCallCancelledOnItsLoopByOthersIsAbsentAndSilent) {
    enum class Moment { before_start, while_waiting, while_timing_out };
    const std::pair<Moment, const char*> moments[] = {
        {Moment::before_start, "before start"},
        {Moment::while_waiting, "while waiting"},
        {Moment::while_timing_out, "while timing out"},
    };
    AppLoop app;
    for (const auto& [moment, name] : moments) {
        SCOPED_TRACE(name);
        lines.clear();
        AppLoop target;
        auto probe = std::make_shared<Probe>();
        auto wind_down = std::make_shared<WindDown>();
        if (moment == Moment::before_start) {
            // Cancelled, and the cancellation handled by the loop, between the task's
            // registration and its start.
            target.loop->set_spawn_hook_for_tests([loop = target.loop.get()] {
                loop->cancel_all_tasks();
                loop->submit([] { return 0; }).get(60s);
            });
        }
        auto waiting = moment == Moment::while_timing_out
                           ? app.loop->spawn(bridge.async_call(winds_down_until_released(wind_down), 20ms, target.loop))
                           : app.loop->spawn(bridge.async_call(value_after(60s, 1, probe), 10s, target.loop));
        if (moment == Moment::while_waiting) {
            ASSERT_TRUE(eventually([&] { return probe->started.load(); }));
            target.loop->cancel_all_tasks();
        } else if (moment == Moment::while_timing_out) {
            ASSERT_TRUE(eventually([&] { return wind_down->winding_down.load(); }));
            target.loop->cancel_all_tasks();
            target.loop->post([wind_down] { wind_down->release->cancel(); });  // after the cancellation
        }
        EXPECT_FALSE(waiting.get(60s).has_value());
        EXPECT_EQ(logged(), std::vector<std::string>{});
        EXPECT_EQ(probe->started, moment == Moment::while_waiting);  // cancelled before start: never ran
        EXPECT_EQ(probe->cancelled, moment == Moment::while_waiting);
        EXPECT_EQ(target.loop->unfinished_task_count(), 0u);
    }
}

TEST_F(BridgeTest, AsyncCallStopsWaitingOnTermination) {
    AppLoop app;
    auto probe = std::make_shared<Probe>();
    auto waiting = app.loop->spawn(bridge.async_call(value_after(kPeriod * 10, 1, probe), 10s));
    for (int i = 0; i < 400 && bridge.running_task_count() == 0; ++i) std::this_thread::sleep_for(5ms);
    terminated = true;
    EXPECT_FALSE(waiting.get(kAmpleLimit).has_value());
    EXPECT_FALSE(probe->finished);  // given up on, not waited for
    EXPECT_EQ(bridge.running_task_count(), 1u);
    wait_until_no_running_tasks();  // it finishes on its own and is forgotten
    EXPECT_TRUE(probe->finished);
    EXPECT_EQ(bridge.running_task_count(), 0u);
    EXPECT_TRUE(logged().empty());
}

TEST_F(BridgeTest, CancellingTheCallerEndsTheWaitButNotTheOperation) {
    AppLoop app;
    bridge.checkRunLoop();  // the operation runs on the kit's loop
    auto probe = std::make_shared<Probe>();
    auto waiting = app.loop->spawn(bridge.async_call(value_after(kPeriod * 3, 1, probe), 10s));
    for (int i = 0; i < 400 && bridge.running_task_count() == 0; ++i) std::this_thread::sleep_for(5ms);
    waiting.cancel();
    ASSERT_TRUE(waiting.wait_for(kAmpleLimit));
    EXPECT_TRUE(waiting.cancelled());
    wait_until_no_running_tasks();
    EXPECT_TRUE(probe->finished);
    EXPECT_FALSE(probe->cancelled);
}

TEST_F(BridgeTest, AsyncExecReportsOnlySubmissionFailures) {
    bridge.async_exec(fails("nobody reads this"));
    wait_until_no_running_tasks();
    bridge.async_exec(asio::awaitable<int>{});
    auto closed = EventLoop::create();
    closed->close();
    bridge.async_exec(value_after(0ms, 1), closed);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "common_tools | async_exec failed: an operation was expected, got none",
                            "common_tools | async_exec failed: Event loop is closed",
                        }));
    EXPECT_EQ(bridge.running_task_count(), 0u);
}

// ---- shared flags ----

TEST(SharedFlags, DongleSetupCheckIsRegisteredAndPassedThrough) {
    using namespace sensor::common_tools;
    EXPECT_THROW(checkSetupDongle(), std::logic_error);
    register_dongle_setup_check([] { return std::string("OK: 2"); });
    EXPECT_EQ(checkSetupDongle(), "OK: 2");
    register_dongle_setup_check([]() -> std::string { throw std::runtime_error("usb"); });
    EXPECT_THROW(checkSetupDongle(), std::runtime_error);
    register_dongle_setup_check({});
}

}  // namespace
