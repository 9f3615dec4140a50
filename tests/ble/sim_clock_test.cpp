/*
 * Drives a SimClock by hand and checks the order and times at which its callbacks ran. The
 * callbacks write to locals captured by reference, which the test reads once the advance has
 * returned.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ble/sim/sim_clock.h"

using namespace ble::sim;
using namespace std::chrono_literals;

TEST(SimClock, RunsDueEventsInTimeThenSchedulingOrderAndStopsAtTheTarget) {
    // wall_ms() counts from this start value, so the event at 10 ms logs 5010.
    SimClock clock(5'000);
    std::vector<std::string> log;
    clock.schedule_at(20ms, [&] { log.push_back("b@" + std::to_string(clock.wall_ms())); });
    clock.schedule_at(10ms, [&] {
        log.push_back("a@" + std::to_string(clock.wall_ms()));
        // Scheduled from inside an event, still within this advance.
        clock.schedule_after(5ms, [&] { log.push_back("a+5@" + std::to_string(clock.wall_ms())); });
    });
    // Due at the same 20 ms as b, so only the scheduling order puts it second.
    clock.schedule_at(20ms, [&] { log.push_back("c@" + std::to_string(clock.wall_ms())); });
    auto dropped = clock.schedule_at(12ms, [&] { log.push_back("cancelled"); });
    clock.schedule_at(31ms, [&] { log.push_back("late"); });
    clock.cancel(dropped);

    clock.advance(30ms);
    EXPECT_EQ(log, (std::vector<std::string>{"a@5010", "a+5@5015", "b@5020", "c@5020"}));
    EXPECT_EQ(clock.now(), SimClock::Duration(30ms));
    // Just the 31 ms event is left; the cancelled one is not counted.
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
    // A zero advance still runs what is due.
    clock.advance(0ms);
    EXPECT_EQ(seen, SimClock::Duration(100ms));
}
