/*
 * Tests a simulated clock first by hand, then paced by a real-time thread. In the hand-driven
 * tests advance() runs the due events on the calling thread, and a log records their order and
 * times. The pacing tests replace real time with ManualPacing, whose time moves when the test says
 * so. There the test sets a time, wakes the pacing thread through repace(), and waits in sleeps(n)
 * for its nth sleep before it looks at what the events did.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/sim/sim_clock.h"

using namespace ble::sim;
using namespace std::chrono_literals;

TEST(SimClock, RunsDueEventsInTimeThenSchedulingOrderAndStopsAtTheTarget) {
    // The 5'000 is the wall time in milliseconds at simulated zero, so an event at 10 ms logs
    // 5010.
    SimClock clock(5'000);
    std::vector<std::string> log;
    clock.schedule_at(20ms, [&] { log.push_back("b@" + std::to_string(clock.wall_ms())); });
    clock.schedule_at(10ms, [&] {
        log.push_back("a@" + std::to_string(clock.wall_ms()));
        // Scheduled from inside an event, still within this advance.
        clock.schedule_after(5ms, [&] { log.push_back("a+5@" + std::to_string(clock.wall_ms())); });
    });
    // Due at the same instant as "b" but scheduled after it, so the expected log has "c" behind
    // "b".
    clock.schedule_at(20ms, [&] { log.push_back("c@" + std::to_string(clock.wall_ms())); });
    // Falls inside the advance, between "a" and "a+5", so a cancel that failed would show up in
    // the log.
    auto dropped = clock.schedule_at(12ms, [&] { log.push_back("cancelled"); });
    clock.schedule_at(31ms, [&] { log.push_back("late"); });
    clock.cancel(dropped);

    clock.advance(30ms);
    EXPECT_EQ(log, (std::vector<std::string>{"a@5010", "a+5@5015", "b@5020", "c@5020"}));
    EXPECT_EQ(clock.now(), SimClock::Duration(30ms));
    // The event left is the one at 31 ms; the cancelled one no longer counts.
    EXPECT_EQ(clock.pending_events(), 1u);
    clock.advance_to(10ms);  // never backwards
    EXPECT_EQ(clock.now(), SimClock::Duration(30ms));
    clock.advance(1ms);
    EXPECT_EQ(log.back(), "late");
}

TEST(SimClock, EventScheduledInThePastRunsAtTheCurrentTime) {
    SimClock clock;
    clock.advance(100ms);
    SimClock::Duration seen{};
    clock.schedule_at(50ms, [&] { seen = clock.now(); });
    // An advance by nothing still runs what is overdue. The event sees 100 ms, not the 50 ms it
    // asked for, because time does not go back for it.
    clock.advance(0ms);
    EXPECT_EQ(seen, SimClock::Duration(100ms));
}

TEST(SimClock, InstantEndsRunOnceEveryEventOfTheirInstantHasRun) {
    SimClock clock;
    std::vector<std::string> log;
    clock.at_instant_end([&] { log.push_back("outside an event: at once"); });
    clock.schedule_at(10ms, [&] {
        log.push_back("a");
        clock.at_instant_end([&] { log.push_back("end of 10"); });
        // Joins the instant that is already running: it comes after "b", which was scheduled
        // earlier, yet still before "end of 10".
        clock.schedule_at(10ms, [&] { log.push_back("a, same instant"); });
    });
    clock.schedule_at(10ms, [&] { log.push_back("b"); });
    clock.schedule_at(20ms, [&] {
        log.push_back("c");
        // The count is in nanoseconds. It reads 20 ms although the advance goes on to 30 ms, so
        // the end callback runs before time leaves its instant.
        clock.at_instant_end([&] { log.push_back("end of 20 at " + std::to_string(clock.now().count())); });
    });
    clock.advance(30ms);
    EXPECT_EQ(log, (std::vector<std::string>{"outside an event: at once", "a", "b", "a, same instant", "end of 10", "c",
                                             "end of 20 at 20000000"}));
}

namespace {

// A pacing whose time the test moves; it notes every deadline the pacing thread sleeps toward.
class ManualPacing {
public:
    // Both functions capture this object, so it has to exist for as long as the pacing thread
    // runs.
    SimClock::Pacing pacing() {
        return {[this] {
                    std::lock_guard lock(_mu);
                    return _time;
                },
                [this](std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       std::optional<SimClock::Duration> deadline, const std::function<bool()>& woken) {
                    {
                        std::lock_guard noted(_mu);
                        _sleeps.push_back(deadline);
                    }
                    // Sent after the block above has released _mu, so a test woken in sleeps() can
                    // take the mutex and find the new entry.
                    _changed.notify_all();
                    // The deadline is recorded but not waited for. Only a wake-up from the clock
                    // that makes `woken` true ends the sleep, so real time passing changes
                    // nothing.
                    cv.wait(lock, woken);
                }};
    }
    void set_time(SimClock& clock, SimClock::Duration t) {
        set_time_quietly(t);
        // _mu is free again by now. The pacing thread takes _mu while holding the lock it was
        // handed, so calling into the clock with _mu held could deadlock.
        clock.repace();
    }
    void set_time_quietly(SimClock::Duration t) {
        std::lock_guard lock(_mu);
        _time = t;
    }
    // Waits until the pacing thread has slept `n` times; their deadlines.
    std::vector<std::optional<SimClock::Duration>> sleeps(size_t n) {
        std::unique_lock lock(_mu);
        // The count runs from the start of the test, as entries are never removed. After 60 s the
        // wait gives up and the shorter list fails the caller's check instead of hanging it.
        _changed.wait_for(lock, 60s, [&] { return _sleeps.size() >= n; });
        return _sleeps;
    }

private:
    std::mutex _mu;
    std::condition_variable _changed;
    SimClock::Duration _time{0};
    std::vector<std::optional<SimClock::Duration>> _sleeps;
};

using Sleeps = std::vector<std::optional<SimClock::Duration>>;

}  // namespace

TEST(SimClockPacing, SleepsUntilTheNextEventAndIsWokenForAnEarlierOne) {
    SimClock clock;
    ManualPacing pacing;
    std::promise<SimClock::Duration> early_ran;
    std::vector<SimClock::Duration> seen;
    clock.schedule_at(40ms, [&] { seen.push_back(clock.now()); });
    clock.start_realtime(5ms, pacing.pacing());
    EXPECT_EQ(pacing.sleeps(1), (Sleeps{SimClock::Duration(40ms)}));

    clock.schedule_at(15ms, [&] { early_ran.set_value(clock.now()); });
    // The new event is earlier than the one slept toward, so the thread must give up the 40 ms
    // sleep and start one toward 15 ms.
    EXPECT_EQ(pacing.sleeps(2), (Sleeps{40ms, 15ms}));

    // Woken late, it still runs the event at its own time, then sleeps toward the next.
    pacing.set_time(clock, 17ms);
    auto ran = early_ran.get_future();
    ASSERT_EQ(ran.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(ran.get(), SimClock::Duration(15ms));
    EXPECT_EQ(pacing.sleeps(3), (Sleeps{40ms, 15ms, 40ms}));
    EXPECT_TRUE(seen.empty());

    // With nothing left it sleeps without a deadline: no step of time wakes it.
    pacing.set_time(clock, 40ms);
    EXPECT_EQ(pacing.sleeps(4), (Sleeps{40ms, 15ms, 40ms, std::nullopt}));
    clock.stop_realtime();
    EXPECT_EQ(seen, (std::vector<SimClock::Duration>{40ms}));
}

TEST(SimClockPacing, TimeSeenOffTheClockThreadMovesInStepsAndNeverPassesAPendingEvent) {
    SimClock clock;
    ManualPacing pacing;
    clock.schedule_at(30ms, [] {});
    clock.start_realtime(5ms, pacing.pacing());
    ASSERT_EQ(pacing.sleeps(1).size(), 1u);
    // `real` is the pacing's time and `seen` what now() returns on the test's thread: rounded down
    // to the 5 ms step, so 12 ms reads as 10 ms, and held at a pending event, so 31 ms reads as 30
    // ms.
    struct Case {
        SimClock::Duration real;
        SimClock::Duration seen;
    };
    for (const Case& c : std::vector<Case>{{0ms, 0ms},
                                           {4900us, 0ms},
                                           {5ms, 5ms},
                                           {12ms, 10ms},
                                           {29900us, 25ms},
                                           {31ms, 30ms}}) {  // the event at 30 ms has not run yet
        // Set without waking the pacing thread, so the event at 30 ms stays pending through all
        // the cases.
        pacing.set_time_quietly(c.real);
        EXPECT_EQ(clock.now(), c.seen) << c.real.count();
    }
    pacing.set_time(clock, 31ms);  // runs the event; time reaches the pacing's
    ASSERT_EQ(pacing.sleeps(2).back(), std::nullopt);
    EXPECT_EQ(clock.now(), SimClock::Duration(31ms));
    pacing.set_time_quietly(44ms);
    // Steps are counted from zero, not from the last time reached: 44 ms gives 40 ms, where steps
    // from 31 ms would give 41 ms.
    EXPECT_EQ(clock.now(), SimClock::Duration(40ms));
    clock.stop_realtime();
    EXPECT_EQ(clock.now(), SimClock::Duration(40ms));  // stopping never takes time back
}

TEST(SimClockPacing, EverythingDueWhenThePacingWakesEndsAsOneInstant) {
    SimClock clock;
    ManualPacing pacing;
    std::vector<std::string> log;  // written on the pacing thread, read once it sleeps again
    for (auto at : {10ms, 12ms})
        clock.schedule_at(at, [&, at] {
            log.push_back("event " + std::to_string(at.count()));
            clock.at_instant_end([&, at] { log.push_back("end of " + std::to_string(at.count())); });
        });
    clock.start_realtime(5ms, pacing.pacing());
    ASSERT_EQ(pacing.sleeps(1).size(), 1u);
    pacing.set_time(clock, 13ms);  // woken late: both are due
    ASSERT_EQ(pacing.sleeps(2).back(), std::nullopt);
    clock.stop_realtime();
    // Both events run before either end callback, unlike a hand-driven advance, where each instant
    // ends before the next begins.
    EXPECT_EQ(log, (std::vector<std::string>{"event 10", "event 12", "end of 10", "end of 12"}));
}
