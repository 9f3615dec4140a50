/*
 * Tests the watchdog by calling its cycle directly on a context whose times and queues are set by
 * hand, so a limit can be checked on both sides without real waiting. A cycle may warn of a stall,
 * throw away a backlog, post a stream restart to the client's loop or request a reconnect, and the
 * tests read these from the log, the posted count and the reconnect count. Rules about a lost link
 * need two cycles, one to note when it went down and a later one to measure how long. The final
 * test lets the watchdog thread run cycles itself.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelvana/signal_batch.h"
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/data_path/stream_decoder/support/ctx_harness.h"

namespace sensor::test {
namespace {

// A streaming context whose consumer last made progress `silence` seconds ago, with
// `waiting` entries in the raw queue.
void prepare(CtxHarness& h, double silence, int waiting, bool streaming = true) {
    // Sets the mark directly, so the client sees no start; tests whose restart must find a real
    // stream call start_streaming first.
    h.ctx->_is_data_transfering.store(streaming);
    // Progress is stamped on the wall clock of the test: a silence of 6 puts the last progress 6 s
    // before its present time.
    h.ctx->_last_progress_time.store(h.clock.wall.load() - silence);
    for (int i = 0; i < waiting; ++i) h.raw->try_put({1});
}

TEST(DataCtxWatchdog, StallWarningAndOverflowClearingAtTheirLimits) {
    struct Case {
        double silence;
        int waiting;
        bool warns;
        bool clears;
    };
    // Both limits are strict and the second applies only on top of the first: more than 5 s
    // without progress gives the warning, and more than 1500 entries as well gives the clearing.
    const Case cases[] = {
        {5.0, 1600, false, false},    // exactly the stall limit: no stall
        {5.001, 1500, true, false},   // stalled, exactly the size limit: kept
        {5.001, 1501, true, true},    // stalled and over the size limit: thrown away
        {2.0, 2000, false, false},    // big but not stalled
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.silence) + "/" + std::to_string(c.waiting));
        CtxHarness h;
        prepare(h, c.silence, c.waiting);
        // The 42 bytes reappear as concat_buf=42 in the warning, and show whether this buffer is
        // cleared along with the raw queue.
        h.ctx->_concatDataBuffer.append(std::vector<uint8_t>(42, 0));
        h.ctx->_watchdog_cycle();
        EXPECT_EQ(h.log->matching("Data parsing appears stalled").size(), c.warns ? 1u : 0u);
        if (c.warns) {
            // The silence is printed with one decimal, so 5.001 reads as 5.0s.
            EXPECT_EQ(h.log->matching("Data parsing appears stalled")[0],
                      "WARNING [DeviceSessionDataCtx] Data parsing appears stalled: no progress for 5.0s, raw_buf=" +
                          std::to_string(c.waiting) + ", concat_buf=42");
        }
        EXPECT_EQ(h.raw->empty(), c.clears);
        EXPECT_EQ(h.ctx->_concatDataBuffer.empty(), c.clears);
        if (c.clears) {
            EXPECT_EQ(h.log->matching("WARNING [DeviceSessionDataCtx] Raw buffer too large (1501), clearing to protect memory").size(), 1u);
            // Clearing counts as progress, so the stall time starts again from the present moment.
            EXPECT_DOUBLE_EQ(h.ctx->_last_progress_time.load(), h.clock.wall.load());
        }
    }
}

TEST(DataCtxWatchdog, StuckConsumerHoldingTheDecodingLockDoesNotHoldTheWatchdog) {
    CtxHarness h;
    // Six seconds and 1501 entries pass both limits, so the cycle wants to clear the buffers while
    // the other thread holds the lock.
    prepare(h, 6.0, 1501);
    h.ctx->_concatDataBuffer.append(std::vector<uint8_t>(8, 0));
    std::mutex m;
    std::condition_variable cv;
    bool held = false, done = false;
    std::thread consumer([&] {
        // Taken before held is set, so once the main thread sees held, the decoding lock is
        // certain to be in the consumer's hands.
        std::lock_guard decoding(h.ctx->_decode_mutex);
        std::unique_lock lock(m);
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return held; });
    }
    // The consumer lets go only after this returns; a cycle that waited for the decoding lock
    // would hang the test here.
    h.ctx->_watchdog_cycle();
    // The raw queue can be emptied without the decoding lock. The concatenation buffer cannot, so
    // for it the cycle just leaves a request.
    EXPECT_TRUE(h.raw->empty());
    EXPECT_TRUE(h.ctx->_concat_clear_requested.load());  // left to the consumer
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    consumer.join();
}

TEST(DataCtxWatchdog, AfterClearingTheNextCycleEndsAtTheGate) {
    CtxHarness h;
    prepare(h, 6.0, 1501);
    h.ctx->_watchdog_cycle();
    // Six more seconds pass the stall limit again, so the missing second warning is due to the raw
    // queue being empty.
    h.clock.advance(6.0);
    h.ctx->_watchdog_cycle();
    EXPECT_EQ(h.log->matching("Data parsing appears stalled").size(), 1u);
}

// Every rule is set up to fire (stall, backlog, jump, lost link after a command failure) with
// streaming off as the one thing that holds them back.
TEST(DataCtxWatchdog, NotStreamingOnlyResetsProbeFailures) {
    CtxHarness h;
    prepare(h, 60.0, 2000, /*streaming=*/false);
    h.ctx->_liveness_probe_failures.store(1);
    h.ctx->_illegal_jump_start_time.store(h.clock.wall.load() - 60);
    h.client->connected = false;
    h.client->last_failure = h.clock.wall.load();
    h.ctx->_disconnected_start_time.store(h.clock.wall.load() - 60);
    h.ctx->_watchdog_cycle();
    EXPECT_EQ(h.ctx->_liveness_probe_failures.load(), 0);
    EXPECT_EQ(h.raw->size(), 2000u);
    EXPECT_EQ(h.client->loop->posted, 0);
    EXPECT_EQ(h.reconnects.load(), 0);
    EXPECT_TRUE(h.log->matching("Data parsing appears stalled").empty());
}

TEST(DataCtxWatchdog, PersistingJumpPostsARestartBeyondItsLimit) {
    struct Case {
        double persisted;
        int posts;
    };
    for (const Case& c : {Case{5.0, 0}, Case{5.1, 1}}) {
        CtxHarness h;
        // A real start, because the restart begins with a stop, and a stop on an idle stream does
        // not call the client.
        h.run(h.ctx->start_streaming());
        // One waiting packet gets the cycle past its check for an empty queue, and zero silence
        // keeps the stall rule out of the way.
        prepare(h, 0.0, 1);
        h.ctx->_illegal_jump_start_time.store(h.clock.wall.load() - c.persisted);
        h.ctx->_watchdog_cycle();
        // The cycle only posts the restart; it runs when the client loop is drained below.
        EXPECT_EQ(h.client->loop->posted, c.posts);
        if (c.posts) {
            EXPECT_EQ(h.log->matching("WARNING [DeviceSessionDataCtx] Illegal jump persisted for 5.1s, restarting stream for " + h.mac).size(), 1u);
            h.drain_client_loop();
            EXPECT_EQ(h.client->count("stop_streaming"), 1);
            // One start from the test and one from the restart.
            EXPECT_EQ(h.client->count("start_streaming"), 2);
            EXPECT_FALSE(h.ctx->_illegal_jump_start_time.has_value());
        }
    }
}

TEST(DataCtxWatchdog, NoRestartWhileRestartingOrWithoutAUsableLoop) {
    CtxHarness h;
    prepare(h, 0.0, 1);
    h.ctx->_illegal_jump_start_time.store(h.clock.wall.load() - 10);
    h.ctx->_is_restarting_stream.store(true);
    h.ctx->_watchdog_cycle();
    EXPECT_EQ(h.client->loop->posted, 0);

    h.ctx->_is_restarting_stream.store(false);
    h.client->loop->closed = true;
    // The jump is still on record and the restart mark is gone, so the closed loop alone prevents
    // the post. The error is logged and the cycle returns normally.
    h.ctx->_watchdog_cycle();
    EXPECT_EQ(h.client->loop->posted, 0);
    const auto lines = h.log->matching("Failed to schedule stream restart for " + h.mac + ": ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR", 0), 0u);
}

TEST(DataCtxWatchdog, RestartPostedBeforeCloseDoesNotRunAfterIt) {
    CtxHarness h;
    h.run(h.ctx->start_streaming());
    prepare(h, 0.0, 1);
    h.ctx->_illegal_jump_start_time.store(h.clock.wall.load() - 10);
    h.ctx->_watchdog_cycle();
    ASSERT_EQ(h.client->loop->posted, 1);
    // The restart is already queued when the context closes, so it has to notice the closing when
    // it finally runs; otherwise it would send a stop to the device.
    h.ctx->close();
    h.drain_client_loop();
    EXPECT_EQ(h.client->count("stop_streaming"), 0);
}

TEST(DataCtxWatchdog, ReconnectRequestedOnceAfterDisconnectFollowingACommandFailure) {
    struct Case {
        // Seconds between the cycle that first sees the link down and the one that judges it.
        double down_for;
        // Age of the last command failure at the judging cycle; no value means that no command has
        // failed.
        std::optional<double> failure_age;
        int requests;
    };
    const Case cases[] = {
        {3.0, 1.0, 0},           // down exactly the limit
        {3.1, 1.0, 1},           // down beyond it, recent failure
        {3.1, 30.0, 0},          // failure exactly 30 s old is not recent
        {100.0, std::nullopt, 0},  // no command failure at all
    };
    for (const auto& c : cases) {
        CtxHarness h;
        prepare(h, 0.0, 1);
        h.client->connected = false;
        if (c.failure_age) h.client->last_failure = h.clock.wall.load() - *c.failure_age;
        // The outage is timed from the cycle that notices it, so without this one the next cycle
        // would measure zero.
        h.ctx->_watchdog_cycle();  // first sight of the link down
        h.clock.advance(c.down_for);
        // Stamped again after the advance, so the age is exact when judged: left alone, a failure
        // 1 s old would be 4.1 s old by then.
        if (c.failure_age) h.client->last_failure = h.clock.wall.load() - *c.failure_age;
        h.ctx->_watchdog_cycle();
        // A further cycle in the same outage must not ask again, so the count stays at one.
        h.ctx->_watchdog_cycle();
        EXPECT_EQ(h.reconnects.load(), c.requests) << c.down_for;
        EXPECT_EQ(h.log->matching("WARNING [DeviceSessionDataCtx] Device disconnected after command failure, scheduling reconnect for " +
                                            h.mac).size(),
                  static_cast<size_t>(c.requests));
    }
}

// Streaming with data waiting, the link seen down for 4 s after a fresh command
// failure: the reconnect rule fires in the second cycle.
void drop_link_after_command_failure(CtxHarness& h) {
    prepare(h, 0.0, 1);
    h.client->connected = false;
    h.ctx->_watchdog_cycle();
    h.clock.advance(4);
    h.client->last_failure = h.clock.wall.load();
    h.ctx->_watchdog_cycle();
}

// A callable that throws something other than a standard error is logged like any
// failure, on the watchdog thread and on the client loop alike.
TEST(DataCtxWatchdog, ReconnectCallableThrowingAnyValueIsLoggedNotFatal) {
    CtxHarness h;
    h.reconnect_throws_non_standard = true;
    drop_link_after_command_failure(h);
    // Reaches the same callable by the other route, the client loop, which accounts for the second
    // request and the second log line.
    h.run(h.ctx->_force_half_dead_disconnect("r"));
    EXPECT_EQ(h.reconnects.load(), 2);
    EXPECT_EQ(h.log->matching("ERROR [DeviceSessionDataCtx] Reconnect request failed for " + h.mac + ": unknown error")
                  .size(),
              2u);
    // The exception is caught around the request itself and does not reach the handler for a whole
    // cycle.
    EXPECT_TRUE(h.log->matching("Watchdog error").empty());
}

TEST(DataCtxWatchdog, LinkSeenUpAgainAllowsTheNextRequest) {
    CtxHarness h;
    h.reconnect_throws = true;
    drop_link_after_command_failure(h);
    h.ctx->_watchdog_cycle();
    EXPECT_EQ(h.reconnects.load(), 1);  // a failing request is not repeated
    // The mark stays set although the callable threw, which is what keeps a failing request from
    // being repeated in each cycle.
    EXPECT_TRUE(h.ctx->_reconnect_requested.load());
    EXPECT_EQ(h.log->matching("ERROR [DeviceSessionDataCtx] Reconnect request failed for " + h.mac + ": worker gone")
                  .size(),
              1u);

    h.client->connected = true;
    // Seeing the link up clears both the request mark and the start of the outage, so the next
    // drop is timed and reported afresh.
    h.ctx->_watchdog_cycle();
    EXPECT_FALSE(h.ctx->_reconnect_requested.load());
    EXPECT_FALSE(h.ctx->_disconnected_start_time.has_value());
    h.client->connected = false;
    h.ctx->_watchdog_cycle();
    h.clock.advance(4);
    h.client->last_failure = h.clock.wall.load();
    h.ctx->_watchdog_cycle();
    EXPECT_EQ(h.reconnects.load(), 2);
}

TEST(DataCtxWatchdog, OfflineContextNeverProbesOrRestartsAndSeesTheLinkDown) {
    CtxHarness h({.with_client = false});
    prepare(h, 60.0, 1);
    h.ctx->_illegal_jump_start_time.store(h.clock.wall.load() - 60);
    h.ctx->_watchdog_cycle();
    h.clock.advance(10);
    h.ctx->_watchdog_cycle();
    EXPECT_FALSE(h.ctx->_liveness_probe_in_flight.load());
    EXPECT_EQ(h.client->loop->posted, 0);
    // A context without a client counts as having its link down.
    EXPECT_TRUE(h.ctx->_disconnected_start_time.has_value());
    EXPECT_EQ(h.reconnects.load(), 0);  // no client, so no command failure
}

TEST(DataCtxWatchdog, ThreadRunsCyclesAndEndsOnItsStopEvent) {
    auto limits = test_limits();
    // Five milliseconds of real time, so the thread gets through cycles quickly.
    limits.watchdog_interval = 0.005;
    TestClock clock;
    auto raw = std::make_shared<RawQueue>();
    raw->try_put({1});
    auto ctx = DeviceSessionDataCtx::create(nullptr, unique_mac(), raw, {}, clock.make(limits));
    // Serves as a visible sign of a cycle: the context is not streaming, and a cycle then resets
    // this count to 0.
    ctx->_liveness_probe_failures.store(2);
    // Polls for at most about 1000 times 2 ms, some 2 s, and stops as soon as the count is reset.
    for (int i = 0; i < 1000 && ctx->_liveness_probe_failures.load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(ctx->_liveness_probe_failures.load(), 0);  // a cycle ran on the thread
    // Stopped on its own before close(), to show that the stop event alone ends the thread.
    ctx->_stop_watchdog_thread();
    EXPECT_FALSE(ctx->watchdog_running());
    ctx->close();
}

}  // namespace
}  // namespace sensor::test
