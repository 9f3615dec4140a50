#include "sensor/data_path/sync_write_gate/sync_write_gate.h"

#include "sensor/base/common_tools/event_loop.h"
#include "kelvana/trace_log.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sensor::EventLoop;
using sensor::SyncWriteGate;

// Long enough that a test passing through it means the gate really released.
constexpr auto NEVER = std::chrono::duration<double>(3600.0);

struct RunningLoop {
    std::shared_ptr<EventLoop> loop;
    sensor::DaemonThread thread;
    explicit RunningLoop(const std::string& name)
        : loop(EventLoop::create(name)), thread(sensor::start_loop_thread(loop, name)) {}
    ~RunningLoop() {
        loop->stop();
        thread.join_for(2s);
    }
};

struct Warnings {
    Warnings() {
        sensor::TraceLog::set_application_sink([this](const sensor::LogRecord& r) {
            if (r.level != sensor::LEVEL_WARNING) return;
            std::lock_guard lock(mutex);
            lines.push_back(r.message);
        });
    }
    ~Warnings() { sensor::TraceLog::set_application_sink({}); }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

sensor::Future<void> arrive_on(RunningLoop& l, const std::shared_ptr<SyncWriteGate>& gate) {
    return l.loop->spawn(gate->arrive_and_wait());
}

TEST(SyncWriteGate, SinglePartyPassesAtOnce) {
    RunningLoop a("gate a");
    auto gate = SyncWriteGate::create(1, NEVER);
    arrive_on(a, gate).get(60s);
    EXPECT_TRUE(gate->released());
}

TEST(SyncWriteGate, ThreePartiesOnThreeLoopsAreReleasedByTheLastArrival) {
    Warnings warnings;
    RunningLoop a("gate a"), b("gate b"), c("gate c");
    auto gate = SyncWriteGate::create(3, NEVER);
    auto fa = arrive_on(a, gate);
    auto fb = arrive_on(b, gate);
    // Both wait until their arrival is counted; neither may pass before the third.
    while (gate->ready() < 2) std::this_thread::yield();
    EXPECT_FALSE(fa.done());
    EXPECT_FALSE(fb.done());

    // A waiting arrival never blocks its loop: other work still runs there.
    a.loop->submit([] { return 1; }).get(60s);

    auto fc = arrive_on(c, gate);
    fa.get(60s);
    fb.get(60s);
    fc.get(60s);
    EXPECT_TRUE(warnings.get().empty());

    // More arrivals than parties, and arrivals after the release, pass at once.
    arrive_on(a, gate).get(60s);
    EXPECT_EQ(gate->ready(), 4);
}

TEST(SyncWriteGate, MissingPartyReleasesEachWaiterAfterItsOwnTimeoutWithAWarning) {
    Warnings warnings;
    RunningLoop a("gate a");
    auto gate = SyncWriteGate::create(3, std::chrono::duration<double>(0.05));
    // Both arrivals are queued on the loop before either runs, so both are counted before a
    // time-out can be handled there, however slow the machine.
    auto [fa, fb] = a.loop->submit([&] { return std::make_pair(arrive_on(a, gate), arrive_on(a, gate)); }).get(60s);
    fa.get(60s);
    fb.get(60s);
    EXPECT_FALSE(gate->released());  // a time-out releases nobody else
    EXPECT_EQ(warnings.get(), (std::vector<std::string>(
                                   2, "[UsbRadioPool] SyncWriteGate: released on timeout (2/3 arrived)")));

    // The late third arrival completes the count and passes at once.
    arrive_on(a, gate).get(60s);
    EXPECT_TRUE(gate->released());
}

TEST(SyncWriteGate, LateArrivalReleasesAPartyStillWaiting) {
    Warnings warnings;
    RunningLoop a("gate a"), b("gate b");
    auto gate = SyncWriteGate::create(2, NEVER);
    auto fa = arrive_on(a, gate);
    while (gate->ready() < 1) std::this_thread::yield();
    arrive_on(b, gate).get(60s);
    fa.get(60s);
    EXPECT_TRUE(warnings.get().empty());
}

// A party that will never write arrives without waiting; the last such arrival releases
// those already waiting.
TEST(SyncWriteGate, AnArrivalWithoutWaitingCountsAndCanRelease) {
    Warnings warnings;
    RunningLoop a("gate a");
    auto gate = SyncWriteGate::create(3, NEVER);
    auto fa = arrive_on(a, gate);
    while (gate->ready() < 1) std::this_thread::yield();
    gate->arrive();
    EXPECT_EQ(gate->ready(), 2);
    EXPECT_FALSE(gate->released());
    gate->arrive();
    EXPECT_TRUE(gate->released());
    fa.get(60s);
    EXPECT_TRUE(warnings.get().empty());
}

}  // namespace
