/*
 * Arms timers mostly against a clock moved by hand, so delays of many seconds pass at once and the
 * 60 s waits are just a limit on hangs. A test arms an action, advances the clock, waits on a
 * future the action sets, and then reads what was recorded. That wait is needed because the action
 * runs on another thread, some time after the advance.
 */
#include "sensor/base/common_tools/one_shot_timer.h"

#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/future.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sensor::ManualTimerClock;
using sensor::OneShotTimer;

// Every firing: which action, what the clock read, on which thread.
struct Firings {
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<sensor::TimerClock::time_point> times;
    std::vector<std::string> threads;
    // Marks the first firing; a later one finds it already done and changes nothing.
    sensor::Future<void> first = sensor::Future<void>::create();

    std::function<void()> action(std::string name, std::shared_ptr<sensor::TimerClock> clock) {
        // The future is copied in: the test may end as soon as it is set.
        return [this, name, clock, done = first] () mutable {
            {
                std::lock_guard lock(mutex);
                names.push_back(name);
                times.push_back(clock->now());
                threads.push_back(sensor::this_thread_name());
            }
            // Set last, with the lock already released: from here on the test may destroy this
            // object, so nothing reached through `this` may be touched.
            done.set_result();
        };
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return names;
    }
};

struct ManualTimer {
    std::shared_ptr<ManualTimerClock> clock = std::make_shared<ManualTimerClock>();
    OneShotTimer timer{OneShotTimer::Options{"watchdog test", clock, nullptr}};
};

TEST(OneShotTimer, FiresOnceOnItsOwnThreadWhenTheDelayHasPassed) {
    ManualTimer t;
    Firings f;
    const auto start = t.clock->now();
    t.timer.arm(40s, f.action("a", t.clock));
    EXPECT_TRUE(t.timer.armed());
    t.clock->advance(39s);
    // 39 s + 1 s lands exactly on the 40 s deadline. An action let go by the first step could
    // record start + 39 s and fail the time check below.
    t.clock->advance(1s);
    ASSERT_TRUE(f.first.wait_for(60s));
    EXPECT_EQ(f.seen(), std::vector<std::string>{"a"});
    EXPECT_GE(f.times[0], start + 40s);  // not a moment before its deadline
    EXPECT_EQ(f.threads[0], "watchdog test");
    EXPECT_FALSE(t.timer.armed());
    EXPECT_FALSE(t.timer.disarm());  // spent: nothing left to cancel
}

TEST(OneShotTimer, ArmingAgainReplacesThePendingAction) {
    ManualTimer t;
    Firings f;
    t.timer.arm(10s, f.action("first", t.clock));
    t.timer.arm(20s, f.action("second", t.clock));
    // 30 s lies past both the 10 s and the 20 s deadline, so a first action that was still pending
    // would fire too and show up in the list.
    t.clock->advance(30s);
    ASSERT_TRUE(f.first.wait_for(60s));
    EXPECT_EQ(f.seen(), std::vector<std::string>{"second"});
}

TEST(OneShotTimer, DisarmedActionNeverRuns) {
    ManualTimer t;
    Firings f;
    t.timer.arm(10s, f.action("cancelled", t.clock));
    EXPECT_TRUE(t.timer.disarm());
    EXPECT_FALSE(t.timer.armed());
    EXPECT_FALSE(t.timer.disarm());
    // The clock is now past the disarmed 10 s deadline, and the 0 s arming below is due without
    // another advance.
    t.clock->advance(60s);
    // A later arming fires; the disarmed one stays silent even past its deadline.
    t.timer.arm(0s, f.action("later", t.clock));
    ASSERT_TRUE(f.first.wait_for(60s));
    EXPECT_EQ(f.seen(), std::vector<std::string>{"later"});
}

TEST(OneShotTimer, ActionAlreadyBegunIsNotStoppedByDisarm) {
    ManualTimer t;
    // One latch tells the test that the action has begun, the other keeps it from ending until
    // disarm() has been tried.
    std::latch started(1), release(1);
    auto done = sensor::Future<void>::create();
    t.timer.arm(1s, [&started, &release, done]() mutable {
        started.count_down();
        release.wait();
        done.set_result();
    });
    t.clock->advance(1s);
    started.wait();
    // The timer counts as unarmed from the moment its action starts, not from when it ends.
    EXPECT_FALSE(t.timer.armed());
    EXPECT_FALSE(t.timer.disarm());
    release.count_down();
    EXPECT_TRUE(done.wait_for(60s));
}

TEST(OneShotTimer, RunsTheActionOnTheGivenLoop) {
    auto loop = sensor::EventLoop::create("timer loop");
    auto thread = sensor::start_loop_thread(loop, "timer loop");
    auto clock = std::make_shared<ManualTimerClock>();
    OneShotTimer timer(OneShotTimer::Options{"loop timer", clock, loop});
    auto on_loop = sensor::Future<bool>::create();
    timer.arm(5s, [on_loop, loop]() mutable { on_loop.set_result(sensor::EventLoop::current() == loop); });
    clock->advance(5s);
    EXPECT_TRUE(on_loop.get(60s));
    // The loop has to stop before the join, which gives its thread 5 s to end.
    loop->stop();
    thread.join_for(5s);
}

TEST(OneShotTimer, SteadyClockByDefault) {
    OneShotTimer timer;
    auto fired = sensor::Future<void>::create();
    timer.arm(1ms, [fired]() mutable { fired.set_result(); });
    EXPECT_TRUE(fired.wait_for(60s));
}

TEST(OneShotTimer, DestroyingTheTimerCancelsItsPendingAction) {
    auto clock = std::make_shared<ManualTimerClock>();
    // Shared with the action, so that a firing after the timer's end would still have a valid flag
    // to write to.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    {
        OneShotTimer timer(OneShotTimer::Options{"short-lived", clock, nullptr});
        timer.arm(1s, [ran] { ran->store(true); });
    }
    clock->advance(10s);
    // A second timer on the same clock gives a leftover action time to show itself before the flag
    // is read.
    OneShotTimer probe(OneShotTimer::Options{"probe", clock, nullptr});
    auto fired = sensor::Future<void>::create();
    probe.arm(0s, [fired]() mutable { fired.set_result(); });
    ASSERT_TRUE(fired.wait_for(60s));
    EXPECT_FALSE(ran->load());
}

}  // namespace
