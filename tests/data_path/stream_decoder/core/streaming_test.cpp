/*
 * Checks how the data context starts, stops and restarts streaming, against a fake client that
 * records its calls by name. The harness supplies the context, raw queue, test clock and command
 * loop; an entry in failures or hanging makes the named client call be refused or not finish. A
 * start clears what an earlier stream left behind and marks the context as streaming, while a stop
 * sends its command, waits for the raw queue to drain and finalises the capture. The failure and
 * cancellation cases settle what the streaming mark says afterwards, since that mark decides
 * whether the next call reaches the device.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include "kelvana/device_info.h"
#include "kelvana/signal_batch.h"
#include "tests/data_path/stream_decoder/support/ctx_harness.h"

namespace sensor::test {
namespace {

// A gate that opens at once. The tests use it for its identity: the pointer given to the start
// must be the one the client receives.
struct NoopGate : vorlix::WriteGate {
    asio::awaitable<void> wait_release() override { co_return; }
};

// Plants leftovers of an earlier stream (a half-dead mark, buffered bytes, a package counter, a
// queued packet) and checks that the start removes them before the two families part ways.
TEST(DataCtxStreaming, StartPreparesTheContextAndStartsEachFamilyItsWay) {
    for (bool universal : {false, true}) {
        SCOPED_TRACE(universal ? "universal" : "plain");
        CtxHarness h;
        h.ctx->isUniversalStream.store(universal);
        // Shown in decimal in the recorded call: 0x80000000 is 2147483648, plus 0x10000, which is
        // 65536, gives 2147549184. The top bit is set, so a signed 32-bit conversion on the way
        // would show as a negative number.
        h.ctx->notifyDataFlag.store(0x80010000);
        h.ctx->_half_dead_disconnecting.store(true);
        h.ctx->_concatDataBuffer.append(std::vector<uint8_t>{1, 2});
        h.ctx->slot(SIGNAL_KIND_EEG)->_lastPackageCounter = 7;
        h.raw->try_put({1});
        auto gate = std::make_shared<NoopGate>();

        EXPECT_TRUE(h.run(h.ctx->start_streaming(gate)));

        EXPECT_TRUE(h.ctx->isDataTransfering());
        EXPECT_FALSE(h.ctx->_half_dead_disconnecting.load());
        EXPECT_TRUE(h.raw->empty());
        EXPECT_TRUE(h.ctx->_concatDataBuffer.empty());
        // The counter goes from 7 back to -1, so the new stream's first package is not compared
        // with the old stream's last one.
        EXPECT_EQ(h.ctx->slot(SIGNAL_KIND_EEG)->_lastPackageCounter, -1);
        ASSERT_EQ(h.client->gates.size(), 1u);
        EXPECT_EQ(h.client->gates[0], gate);
        if (universal) {
            // The order matters: the capture writer is opened before the subscription that makes
            // data flow. The plain family makes a single call instead.
            EXPECT_EQ(h.client->calls,
                      (std::vector<std::string>{"open_capture_writer", "set_subscription(2147549184, start)"}));
        } else {
            EXPECT_EQ(h.client->calls, (std::vector<std::string>{"start_streaming"}));
        }
        // Not initialised: no replay configuration goes into the capture.
        EXPECT_TRUE(h.client->bin_configs.empty());
        EXPECT_EQ(h.log->matching("DEBUG [DeviceSessionDataCtx] start_streaming: sending start command to device").size(), 1u);
    }
}

TEST(DataCtxStreaming, UniversalStartKeepsAnOpenCaptureWriter) {
    CtxHarness h;
    h.ctx->isUniversalStream.store(true);
    // Stands for a writer left open earlier; the start must go on using it rather than open a
    // second one.
    h.client->bin_writer_open = true;
    h.run(h.ctx->start_streaming());
    EXPECT_EQ(h.client->count("open_capture_writer"), 0);
    ASSERT_EQ(h.client->gates.size(), 1u);
    // A start without a gate passes a null pointer on to the client instead of making one up.
    EXPECT_EQ(h.client->gates[0], nullptr);
}

TEST(DataCtxStreaming, InitialisedStartWritesTheReplayConfigurationAndSurvivesItsFailure) {
    CtxHarness h;
    // Set by hand in place of a full init; this mark is what makes the start write the replay
    // configuration.
    h.ctx->_init_completed.store(true);
    h.run(h.ctx->start_streaming());
    ASSERT_EQ(h.client->bin_configs.size(), 1u);
    EXPECT_EQ(h.client->bin_configs[0]["device_mac"], h.mac);

    // The stop is needed because a start on a running stream does nothing and would not get as far
    // as the configuration.
    h.run(h.ctx->stop_streaming());
    // The number is how many calls will be refused: with 1, the next call fails and the one after
    // it succeeds.
    h.client->failures["write_bin_config"] = 1;
    // The replay configuration is an extra for the capture, so its failure is logged and the start
    // still succeeds.
    EXPECT_TRUE(h.run(h.ctx->start_streaming()));
    EXPECT_TRUE(h.ctx->isDataTransfering());
    EXPECT_EQ(h.log->matching("ERROR [DeviceSessionDataCtx] Write bin replay config failed: write_bin_config refused")
                  .size(),
              1u);
}

TEST(DataCtxStreaming, SecondStartAndIdleStopDoNothing) {
    CtxHarness h;
    EXPECT_TRUE(h.run(h.ctx->stop_streaming()));  // not streaming
    EXPECT_TRUE(h.client->calls.empty());
    EXPECT_TRUE(h.client->finalized.empty());

    h.run(h.ctx->start_streaming());
    // Planted after the first start, so that a second start that wrongly ran its preparation would
    // be seen emptying them.
    h.raw->try_put({1});
    h.ctx->_concatDataBuffer.append(std::vector<uint8_t>{7});
    EXPECT_TRUE(h.run(h.ctx->start_streaming()));
    EXPECT_EQ(h.client->count("start_streaming"), 1);
    EXPECT_EQ(h.raw->size(), 1u);
    EXPECT_EQ(h.ctx->_concatDataBuffer.size(), 1u);
}

TEST(DataCtxStreaming, FailedStartDoesNotClaimStreaming) {
    CtxHarness h;
    h.client->failures["start_streaming"] = 1;
    EXPECT_THROW(h.run(h.ctx->start_streaming()), std::runtime_error);
    EXPECT_FALSE(h.ctx->isDataTransfering());
    // The next start reaches the device again.
    EXPECT_TRUE(h.run(h.ctx->start_streaming()));
    // The refused call is counted as well: one failed start and one that worked make 2.
    EXPECT_EQ(h.client->count("start_streaming"), 2);
    EXPECT_TRUE(h.ctx->isDataTransfering());
}

// A cancelled start may have reached the device: the stream stays marked started, so the
// stop that follows reaches the device, and so does a next start. A stop leaves the stream
// marked stopped however it ends, so that the caller's next start reaches the device.
TEST(DataCtxStreaming, AfterACancelledStartOrStopTheNextCallReachesTheDevice) {
    // The names serve both to choose the context method and to find the client call of the same
    // name in hanging and count().
    struct Case {
        const char* cancelled;
        const char* next;
        bool marked_streaming;  // after the cancellation
    };
    const Case cases[] = {{"start_streaming", "stop_streaming", true},
                          {"start_streaming", "start_streaming", true},
                          {"stop_streaming", "start_streaming", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cancelled) + " then " + c.next);
        const bool stopping = std::string(c.cancelled) == "stop_streaming";
        asio::cancellation_signal cancel;  // outlives the harness, whose end runs the call's last steps
        CtxHarness h;
        // An idle stop returns without calling the client, so there has to be a running stream for
        // the stop to hang on.
        if (stopping) h.run(h.ctx->start_streaming());
        h.client->hanging.insert(c.cancelled);
        std::exception_ptr error;
        bool done = false;
        // Spawned by hand rather than through h.run(), which waits for the end: the signal has to
        // be emitted while the call is still pending.
        asio::co_spawn(h.cmd_loop, stopping ? h.ctx->stop_streaming() : h.ctx->start_streaming(),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool) {
                           error = e;
                           done = true;
                       }));
        // Waits until the client has recorded the call, so the cancellation lands inside the
        // device call and not before it.
        h.run_cmd_loop_until([&] { return h.client->count(c.cancelled) == 1; });
        ASSERT_EQ(h.client->count(c.cancelled), 1);  // cancelled in the call
        ASSERT_FALSE(done);
        // A coroutine started with co_spawn reacts by default to terminal cancellation alone, so a
        // weaker type would leave the call hanging.
        cancel.emit(asio::cancellation_type::terminal);
        h.run_cmd_loop_until([&] { return done; });
        ASSERT_TRUE(done);
        EXPECT_THROW(std::rethrow_exception(error), std::system_error);  // the cancellation, unchanged
        EXPECT_EQ(h.ctx->isDataTransfering(), c.marked_streaming);
        // A cancelled stop ends before its last step, so the capture is not finalised.
        EXPECT_TRUE(h.client->finalized.empty());

        h.client->hanging.clear();
        // Counted relative to what came before, as the cases differ: a cancelled stop follows one
        // start, so the next start makes 2, while a stop after a cancelled start is the first,
        // from 0 to 1.
        const int before = h.client->count(c.next);
        EXPECT_TRUE(h.run(std::string(c.next) == "stop_streaming" ? h.ctx->stop_streaming() : h.ctx->start_streaming()));
        EXPECT_EQ(h.client->count(c.next), before + 1);
        EXPECT_EQ(h.ctx->isDataTransfering(), std::string(c.next) == "start_streaming");
    }
}

// Without a client the start throws, and the context must not be left marked as streaming.
TEST(DataCtxStreaming, StartWithoutClientFailsAndStaysStopped) {
    CtxHarness h({.with_client = false});
    EXPECT_THROW(h.run(h.ctx->start_streaming()), std::runtime_error);
    EXPECT_FALSE(h.ctx->isDataTransfering());
}

TEST(DataCtxStreaming, StopSendsTheStopWaitsForTheDrainAndFinalises) {
    for (bool universal : {false, true}) {
        CtxHarness h;
        h.ctx->isUniversalStream.store(universal);
        h.run(h.ctx->start_streaming());
        // Drops the start's calls, so the comparison covers the stop alone. Sleeps are recorded
        // there too, so the exact list also shows that an empty raw queue is not waited for.
        h.client->calls.clear();
        EXPECT_TRUE(h.run(h.ctx->stop_streaming()));
        EXPECT_FALSE(h.ctx->isDataTransfering());
        EXPECT_EQ(h.client->calls, (std::vector<std::string>{universal ? "set_subscription(0, stop)" : "stop_streaming",
                                                             "finalize_capture_writer"}));
        EXPECT_EQ(h.log->matching("DEBUG [DeviceSessionDataCtx] stop_streaming: sending stop command to device").size(),
                  1u);
        EXPECT_EQ(h.log->matching("DEBUG [DeviceSessionDataCtx] stop_streaming: done").size(), 1u);
    }
}

TEST(DataCtxStreaming, DrainWaitGivesUpAfterItsLimitWithAWarning) {
    CtxHarness h;
    h.run(h.ctx->start_streaming());
    // Nothing in this test takes packets from the queue, so these three keep the drain waiting
    // until its limit.
    for (int i = 0; i < 3; ++i) h.raw->try_put({1});
    const double started = h.clock.mono.load();
    EXPECT_TRUE(h.run(h.ctx->stop_streaming()));
    const int sleeps = h.client->count("sleep(0.1)");
    // A 5 s limit polled every 0.1 s comes to 50 sleeps. Adding up 0.1 is inexact in floating
    // point, so the total can fall just short of passing 5.0 and need a 51st.
    EXPECT_GE(sleeps, 50);
    EXPECT_LE(sleeps, 51);
    EXPECT_GT(h.clock.mono.load() - started, 5.0);
    EXPECT_EQ(h.log->matching("WARNING [DeviceSessionDataCtx] stop_streaming: raw buffer drain timed out, 3 packet(s) left")
                  .size(),
              1u);
    EXPECT_EQ(h.client->finalized.size(), 1u);  // a drain time-out is not a failure
}

// A consumer that takes nothing (bound, never running) leaves the raw queue full and the
// tail undelivered: the stop waits out the drain's limit once, then finalises and succeeds.
// The limit is a minute of the test clock, whose sleeps pass at once, while the tail is
// waited for in real time: a second wait for it would outlast the harness's run.
TEST(DataCtxStreaming, AStopWaitsOneDeadlineForTheDrainAndTheTailTogether) {
    CtxOptions options;
    options.limits.drain_timeout = 60.0;
    CtxHarness h(options);
    // Taking the seat makes the context believe a consumer is bound, although none runs; this is
    // what brings the wait for the tail into play.
    ASSERT_TRUE(h.ctx->_consumer_seat.try_take());
    h.run(h.ctx->start_streaming());
    for (int i = 0; i < 3; ++i) h.raw->try_put({1});
    const double started = h.clock.mono.load();
    EXPECT_TRUE(h.run(h.ctx->stop_streaming()));
    EXPECT_GT(h.clock.mono.load() - started, 60.0);
    EXPECT_EQ(h.log->matching("stop_streaming: raw buffer drain timed out, 3 packet(s) left").size(), 1u);
    EXPECT_EQ(h.log->matching("WARNING [DeviceSessionDataCtx] the stream's last samples were not delivered in time")
                  .size(),
              1u);
    EXPECT_EQ(h.client->finalized.size(), 1u);
    // The seat was taken by hand, so it is given back by hand before the harness goes away.
    h.ctx->_consumer_seat.leave();
}

TEST(DataCtxStreaming, ClosedContextStopsWithoutWaitingForTheDrain) {
    CtxHarness h;
    h.run(h.ctx->start_streaming());
    h.raw->try_put({1});
    h.ctx->_is_running.store(false);  // a closed context does not wait
    h.run(h.ctx->stop_streaming());
    // A packet is still queued, so a context that was still running would have slept here. The
    // capture is finalised all the same.
    EXPECT_EQ(h.client->count("sleep("), 0);
    EXPECT_EQ(h.client->finalized.size(), 1u);
}

// The failed stop must raise an error that names the device, leave the capture unfinalised and
// still clear the streaming mark; otherwise the start that follows would be taken for a second one
// and do nothing.
TEST(DataCtxStreaming, FailedStopNamesTheDeviceAndTheNextStartReachesIt) {
    struct Case {
        const char* name;  // none: no device information yet
        const char* message;
    };
    // The message goes to the log: the device's own name in it is escaped.
    for (const Case& c : {Case{nullptr, "Stop stream Unknown fail: stop_streaming refused"},
                          Case{"Band-7", "Stop stream Band-7 fail: stop_streaming refused"},
                          Case{"Band\n\x1b[2J7", "Stop stream Band\\x0a\\x1b[2J7 fail: stop_streaming refused"}}) {
        CtxHarness h;
        if (c.name) {
            auto info = std::make_shared<DeviceInfo>();
            info->DeviceName = c.name;
            h.ctx->_device_info.store(info);
        }
        h.run(h.ctx->start_streaming());
        h.client->failures["stop_streaming"] = 1;
        try {
            h.run(h.ctx->stop_streaming());
            // Reached only if nothing was thrown. The try block is used because the message has to
            // be compared, which EXPECT_THROW does not do.
            ADD_FAILURE() << "stop did not fail";
        } catch (const std::runtime_error& e) {
            // In the third case the newline and the escape byte come out as the visible text \x0a
            // and \x1b, so a device name cannot break or restyle a log line.
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_FALSE(h.ctx->isDataTransfering());
        EXPECT_TRUE(h.client->finalized.empty());
        // The caller's resynchronising start reaches the device again.
        EXPECT_TRUE(h.run(h.ctx->start_streaming()));
        EXPECT_EQ(h.client->count("start_streaming"), 2);
        EXPECT_TRUE(h.ctx->isDataTransfering());
    }
}

TEST(DataCtxStreaming, RestartStopsStartsAndClearsTheJump) {
    CtxHarness h;
    h.run(h.ctx->start_streaming());
    // Any value will do, as the test looks only at whether one is still present after the restart.
    h.ctx->_illegal_jump_start_time.store(123.0);
    h.client->calls.clear();
    h.run(h.ctx->_restart_streaming());
    // A restart is a full stop followed by a full start, so the capture is finalised in between.
    EXPECT_EQ(h.client->calls,
              (std::vector<std::string>{"stop_streaming", "finalize_capture_writer", "start_streaming"}));
    EXPECT_FALSE(h.ctx->_illegal_jump_start_time.has_value());
    EXPECT_FALSE(h.ctx->_is_restarting_stream.load());
    EXPECT_EQ(h.log->matching("WARNING [DeviceSessionDataCtx] Illegal package index jump persisted > 5s, "
                              "restarting data notification for " +
                              h.mac)
                  .size(),
              1u);
}

TEST(DataCtxStreaming, RestartWhileRestartingDoesNothing) {
    CtxHarness h;
    h.run(h.ctx->start_streaming());
    h.ctx->_is_restarting_stream.store(true);
    h.client->calls.clear();
    h.run(h.ctx->_restart_streaming());
    EXPECT_TRUE(h.client->calls.empty());
    // The mark belongs to the restart already under way, so the call that backs out must leave it
    // set.
    EXPECT_TRUE(h.ctx->_is_restarting_stream.load());
}

// The stop goes through and the start is refused. The error is logged rather than thrown, the jump
// time stays so that the condition is still on record, and the restarting mark is cleared so that
// another attempt can run.
TEST(DataCtxStreaming, FailedRestartIsLoggedAndKeepsTheJump) {
    CtxHarness h;
    h.run(h.ctx->start_streaming());
    h.ctx->_illegal_jump_start_time.store(123.0);
    h.client->failures["start_streaming"] = 1;
    h.run(h.ctx->_restart_streaming());
    EXPECT_EQ(h.ctx->_illegal_jump_start_time.load(), 123.0);
    EXPECT_FALSE(h.ctx->_is_restarting_stream.load());
    EXPECT_EQ(h.log->matching("ERROR [DeviceSessionDataCtx] Restart streaming failed for " + h.mac +
                              ": start_streaming refused")
                  .size(),
              1u);
}

}  // namespace
}  // namespace sensor::test
