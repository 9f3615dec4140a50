// The replay's waits on a scripted clock: every sleep advances virtual time at once and
// lets the test act at chosen virtual times, so nothing depends on the machine's speed.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "sensor/worker/worker_replay/replay_waits.h"

namespace sensor {
namespace {

struct ScriptedClock {
    double now = 0;
    bool exit = false;
    // Actions run after each sleep once virtual time reaches their moment, each once.
    std::vector<std::pair<double, std::function<void()>>> script;

    ReplayWaitClock wait_clock() {
        ReplayWaitClock c;
        c.now = [this] { return now; };
        c.sleep = [this](double seconds) -> asio::awaitable<void> {
            now += seconds;
            for (auto& [at, action] : script)
                if (action && now >= at - 1e-9) std::exchange(action, nullptr)();
            co_return;
        };
        c.should_exit = [this] { return exit; };
        c.slice = 0.25;  // exact in binary, so the sums below are exact
        return c;
    }
};

template <typename MakeWait>
double run_until_done(ScriptedClock& clock, MakeWait make_wait) {
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await make_wait();
        done = true;
    }, asio::detached);
    io.run();
    EXPECT_TRUE(done);
    return clock.now;
}

TEST(ReplayGap, IsTheTimestampStepCappedAndNoneForTheFirstOrABackwardsRecord) {
    struct Case { std::optional<uint64_t> last; uint64_t ts; double gap; };
    const Case cases[] = {
        {std::nullopt, 1000, 0.0},  // first data record: fed at once
        {1000, 1500, 0.5},
        {1000, 13000, 5.0},         // a 12 s hole in the capture waits 5 s
        {2000, 1000, 0.0},          // timestamps going backwards: no wait
        {2000, 2000, 0.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(replay_gap_seconds(c.last, c.ts, 5.0), c.gap) << c.ts;
}

TEST(ReplayPaceSleep, APauseFreezesTheRemainingTime) {
    ScriptedClock clock;
    ReplayControl ctrl;
    clock.script = {{1.0, [&] { ctrl.paused = true; }}, {11.0, [&] { ctrl.paused = false; }}};
    auto wc = clock.wait_clock();
    // 1 s ran before the pause, 3 s are left at the resume 10 s later.
    EXPECT_DOUBLE_EQ(run_until_done(clock, [&] { return replay_pace_sleep(wc, 4.0, ctrl); }), 14.0);
}

TEST(ReplayPaceSleep, ReturnsAtOnceForNoTimeAStopOrTheWorkerExitAndEndsAPauseOnStop) {
    struct Case { double seconds; bool stop; bool exit; double ends_at; };
    for (const Case c : {Case{0.0, false, false, 0.0}, Case{-1.0, false, false, 0.0}, Case{4.0, true, false, 0.0},
                         Case{4.0, false, true, 0.0}}) {
        ScriptedClock clock;
        clock.exit = c.exit;
        ReplayControl ctrl;
        ctrl.stop = c.stop;
        auto wc = clock.wait_clock();
        EXPECT_DOUBLE_EQ(run_until_done(clock, [&] { return replay_pace_sleep(wc, c.seconds, ctrl); }), c.ends_at);
    }
    // A stop while paused ends the wait at the next check.
    ScriptedClock clock;
    ReplayControl ctrl;
    ctrl.paused = true;
    clock.script = {{2.0, [&] { ctrl.stop = true; }}};
    auto wc = clock.wait_clock();
    EXPECT_DOUBLE_EQ(run_until_done(clock, [&] { return replay_pace_sleep(wc, 4.0, ctrl); }), 2.0);
}

TEST(ReplayPauseWait, HoldsWhileTheMemberOrItsGroupIsPaused) {
    ScriptedClock clock;
    ReplayControl ctrl;
    ReplayGroupClock group;
    group.paused = true;
    clock.script = {{3.0, [&] { group.paused = false; }}};
    auto wc = clock.wait_clock();
    EXPECT_DOUBLE_EQ(run_until_done(clock, [&] { return replay_pause_wait(wc, ctrl, &group); }), 3.0);

    ScriptedClock idle;
    auto wc2 = idle.wait_clock();
    EXPECT_DOUBLE_EQ(run_until_done(idle, [&] { return replay_pause_wait(wc2, ctrl, nullptr); }), 0.0);
}

// The group's members keep their capture offsets from the group's time zero, which plays
// 0.3 s after the group starts; a pause through one member and a resume through another
// move every remaining due time by the paused span.
TEST(ReplayGroupWait, KeepsCaptureOffsetsAndShiftsByThePausedSpan) {
    ReplayGroupClock group;
    group.origin_ts_ms = 1'700'000'000'000.0;
    group.start_wall = 0.3;
    const uint64_t later_member_first = 1'700'000'002'000;  // 2 s after the origin
    {
        ScriptedClock clock;
        ReplayControl ctrl;
        auto wc = clock.wait_clock();
        EXPECT_NEAR(run_until_done(clock, [&] { return replay_group_wait(wc, ctrl, group, later_member_first); }), 2.3,
                    1e-9);
    }
    {
        ScriptedClock clock;
        ReplayGroupClock paused_group = group;
        ReplayControl member_a, member_b;
        // What the pause command does through A at 1 s and the resume through B at 6 s.
        clock.script = {{1.0, [&] { paused_group.paused = true; paused_group.paused_at = clock.now; }},
                        {6.0, [&] {
                             paused_group.start_wall += clock.now - paused_group.paused_at;
                             paused_group.paused = false;
                         }}};
        auto wc = clock.wait_clock();
        EXPECT_NEAR(run_until_done(clock, [&] { return replay_group_wait(wc, member_b, paused_group, later_member_first); }),
                    7.3, 1e-9);
        EXPECT_NEAR(replay_group_due(paused_group, 1'700'000'000'000), 5.3, 1e-9);  // A's origin record moved too
        EXPECT_FALSE(member_a.paused);
    }
    {
        // A record already late is due at once; a stop ends the wait.
        ScriptedClock clock;
        clock.now = 10.0;
        ReplayControl ctrl;
        auto wc = clock.wait_clock();
        EXPECT_DOUBLE_EQ(run_until_done(clock, [&] { return replay_group_wait(wc, ctrl, group, later_member_first); }), 10.0);
        ScriptedClock stopped;
        ReplayControl stopping;
        stopping.stop = true;
        auto wc2 = stopped.wait_clock();
        EXPECT_DOUBLE_EQ(run_until_done(stopped, [&] { return replay_group_wait(wc2, stopping, group, later_member_first); }),
                         0.0);
    }
}

// While every running member waits, a stretch of nothing longer than the cap is cut to
// the cap after the group's latest record; while another member still plays, the wait keeps
// the capture's offset.
TEST(ReplayGroupWait, CutsAnIdleStretchOfTheWholeGroupToTheCap) {
    constexpr uint64_t kOrigin = 1'700'000'000'000;
    struct Case {
        const char* what;
        std::size_t running;
        std::optional<double> latest_due_wall;
        uint64_t ts;
        double ends_at;
    };
    const Case cases[] = {
        {"a gap within the cap", 1, std::nullopt, kOrigin + 3'000, 3.3},
        {"20 s of nothing from the group's start", 1, std::nullopt, kOrigin + 20'000, 5.3},
        {"20 s of nothing after a record at 1 s", 1, 1.0, kOrigin + 20'000, 6.0},
        {"a stamp decades ahead", 1, 1.0, UINT64_MAX, 6.0},
        {"another member still plays", 2, 1.0, kOrigin + 20'000, 20.3},
    };
    for (const auto& c : cases) {
        ReplayGroupClock group;
        group.origin_ts_ms = double(kOrigin);
        group.start_wall = 0.3;
        group.max_idle_seconds = 5.0;
        group.members_running = c.running;
        group.latest_due_wall = c.latest_due_wall;
        ScriptedClock clock;
        ReplayControl ctrl;
        auto wc = clock.wait_clock();
        // The cut leaves a stamp of 2^64 ms a few seconds of rounding off the cap.
        EXPECT_NEAR(run_until_done(clock, [&] { return replay_group_wait(wc, ctrl, group, c.ts); }), c.ends_at,
                    c.ts == UINT64_MAX ? 4.0 : 1e-6)
            << c.what;
        EXPECT_TRUE(group.waiting_ts.empty()) << c.what;
        EXPECT_DOUBLE_EQ(group.latest_due_wall.value_or(-1), clock.now) << c.what;
    }
}

}  // namespace
}  // namespace sensor
