/*
 * Exercises the data context's two detectors of a half-dead link: a battery request sent as a
 * probe once data has been silent long enough, and a count of failed commands while data still
 * flows. Both end in the same forced disconnect followed by a reconnect request, which runs once
 * and is re-armed by the next stream start. Work is posted to the client's loop, so a test sees
 * only the posted count until it drains that loop. Time is read from the harness clock, which a
 * test advances to get past a back-off.
 */
#include <gtest/gtest.h>

#include "tests/data_path/stream_decoder/support/ctx_harness.h"

namespace sensor::test {
namespace {

TEST(DataCtxLinkHealth, ProbeIsPostedFromTheSilenceLimitAndNotDuringBackoff) {
    struct Case {
        double silence;
        // Relative to the harness clock: -1 puts the end of the back-off in the past, 0.5 ahead of
        // now.
        double backoff_from_now;
        // Either 0 or 1; the expected in-flight flag is derived from it.
        int posts;
    };
    const Case cases[] = {
        {9.99, -1, 0},  // not silent long enough
        {10.0, -1, 1},  // exactly the limit
        {10.0, 0, 1},   // now equal to the back-off time
        {50.0, 0.5, 0}, // backing off
    };
    for (const auto& c : cases) {
        // A fresh harness for each case, because a posted probe leaves its in-flight flag set and
        // would hold back the next one. The loop is not drained, so the flag can still be read
        // after the post.
        CtxHarness h;
        // The context stores the end of the back-off as an absolute wall time, not as a duration.
        h.ctx->_liveness_probe_backoff_until.store(h.clock.wall.load() + c.backoff_from_now);
        h.ctx->_check_liveness_probe(c.silence);
        EXPECT_EQ(h.client->loop->posted, c.posts) << c.silence;
        EXPECT_EQ(h.ctx->_liveness_probe_in_flight.load(), c.posts == 1);
    }
}

TEST(DataCtxLinkHealth, NoProbeWhileOneIsInFlightOrWithoutAUsableLoop) {
    CtxHarness h;
    h.ctx->_check_liveness_probe(20);
    // A silence of 200 is far past the limit, so only the flag left by the undrained first probe
    // can hold this one back.
    h.ctx->_check_liveness_probe(200);
    EXPECT_EQ(h.client->loop->posted, 1);

    for (int variant = 0; variant < 3; ++variant) {
        CtxHarness g;
        if (variant == 0) g.client->no_loop = true;
        if (variant == 1) g.client->loop->closed = true;
        if (variant == 2) g.client->loop->refuse_posts = true;
        g.ctx->_check_liveness_probe(20);
        // A probe that was not posted has no ending that could clear the flag; left set, it would
        // block later probes.
        EXPECT_FALSE(g.ctx->_liveness_probe_in_flight.load()) << variant;
        // Only a refused post is reported as an error. A missing or closed loop is passed over
        // without this message.
        EXPECT_EQ(g.log->matching("ERROR [DeviceSessionDataCtx] Failed to schedule liveness probe for " + g.mac + ": ").size(),
                  variant == 2 ? 1u : 0u);
    }
}

TEST(DataCtxLinkHealth, TwoFailedProbesForceTheDisconnect) {
    CtxHarness h;
    h.run(h.ctx->start_streaming());
    // With no battery level to return, the request comes back empty, which the probe counts as a
    // failure.
    h.client->battery = std::nullopt;
    const double t0 = h.clock.wall.load();

    h.ctx->_check_liveness_probe(10);
    h.drain_client_loop();
    EXPECT_FALSE(h.ctx->_liveness_probe_in_flight.load());
    EXPECT_EQ(h.ctx->_liveness_probe_failures.load(), 1);
    EXPECT_DOUBLE_EQ(h.ctx->_liveness_probe_backoff_until.load(), t0 + 2.0);

    h.ctx->_check_liveness_probe(11);  // still backing off
    EXPECT_EQ(h.client->loop->posted, 1);
    // Moves to t0 + 2.0, exactly the end of the back-off, where a probe is allowed again.
    h.clock.advance(2.0);
    h.ctx->_check_liveness_probe(12);
    // The second failure reaches the limit of two, and the disconnect and reconnect request
    // complete within this same drain.
    h.drain_client_loop();

    EXPECT_EQ(h.log->matching("WARNING [DeviceSessionDataCtx] Liveness probe failed (1/2) for " + h.mac +
                              ": no data and ATT not responding")
                  .size(),
              1u);
    EXPECT_EQ(h.log->matching("Liveness probe failed (2/2) for " + h.mac).size(), 1u);
    EXPECT_EQ(h.log->matching("WARNING [DeviceSessionDataCtx] Half-dead link detected for " + h.mac +
                              " (data silence + probe failures), force disconnect and reconnect")
                  .size(),
              1u);
    EXPECT_EQ(h.client->count("disconnect"), 1);
    EXPECT_EQ(h.reconnects.load(), 1);
    EXPECT_TRUE(h.ctx->_half_dead_disconnecting.load());

    // Disconnecting: no further probe until the next stream start.
    h.clock.advance(100);
    h.ctx->_check_liveness_probe(200);
    // Still the two probes: the forced disconnect ran as part of the second one and was not posted
    // separately.
    EXPECT_EQ(h.client->loop->posted, 2);
}

TEST(DataCtxLinkHealth, SuccessfulProbeResetsTheCountAndBacksOffLonger) {
    CtxHarness h;
    // One short of the limit, so a success that failed to reset the count would show below as
    // failure 2/2.
    h.ctx->_liveness_probe_failures.store(1);
    h.ctx->_check_liveness_probe(10);
    h.drain_client_loop();
    EXPECT_EQ(h.ctx->_liveness_probe_failures.load(), 0);
    // A success holds the next probe back for 30.0, a failure for only 2.0.
    EXPECT_DOUBLE_EQ(h.ctx->_liveness_probe_backoff_until.load(), h.clock.wall.load() + 30.0);
    EXPECT_EQ(h.log->matching("DEBUG [DeviceSessionDataCtx] Liveness probe ok for " + h.mac + " (link alive, no data)")
                  .size(),
              1u);
    h.client->battery = std::nullopt;
    h.clock.advance(30.0);
    h.ctx->_check_liveness_probe(40);
    h.drain_client_loop();
    EXPECT_EQ(h.log->matching("Liveness probe failed (1/2)").size(), 1u);
}

// The count goes 1, then 0 at the watchdog cycle, then 1 again. Without the reset the second
// failure would be 2/2 and would drop the link.
TEST(DataCtxLinkHealth, WaitingDataBetweenFailuresPreventsTheDisconnect) {
    CtxHarness h;
    h.ctx->_is_data_transfering.store(true);
    h.client->battery = std::nullopt;
    h.ctx->_check_liveness_probe(10);
    h.drain_client_loop();
    h.raw->try_put({1});
    h.ctx->_watchdog_cycle();  // data waiting: the count starts over
    h.raw->clear();
    // Gets past the back-off of 2.0 that the first failure set, so the second probe is really
    // posted.
    h.clock.advance(3);
    h.ctx->_check_liveness_probe(10);
    h.drain_client_loop();
    EXPECT_EQ(h.ctx->_liveness_probe_failures.load(), 1);
    EXPECT_EQ(h.client->count("disconnect"), 0);
}

TEST(DataCtxLinkHealth, HungProbeCountsAsFailedSoItsFlagCannotStick) {
    CtxHarness h;
    h.client->stubborn.insert("request_battery_level");
    h.ctx->_check_liveness_probe(10);
    // Draining would return with the request still hanging, as the next test relies on. The loop
    // has to run on until the probe's own time limit ends it.
    h.run_client_loop_until([&] { return !h.ctx->_liveness_probe_in_flight.load(); });
    EXPECT_FALSE(h.ctx->_liveness_probe_in_flight.load());
    EXPECT_EQ(h.ctx->_liveness_probe_failures.load(), 1);
}

TEST(DataCtxLinkHealth, ProbeEndingAfterCloseDoesNotReachTheContext) {
    // The request fails when the test lets it, after close: not by the probe's time limit, which
    // a loaded machine can reach before the test has closed the context.
    CtxOptions options;
    options.limits.liveness_probe_timeout = 3600.0;
    CtxHarness h(options);
    h.ctx->_liveness_probe_failures.store(1);  // one more failure would force a disconnect
    h.client->stubborn.insert("request_battery_level");
    h.client->failures["request_battery_level"] = -1;
    h.ctx->_check_liveness_probe(10);
    // Gets the probe as far as its hanging request, so that it is truly under way when the context
    // closes.
    h.drain_client_loop();
    h.ctx->close();
    h.client->release_hung();
    // Lets the released request fail and the probe finish. Before this drain the checks below
    // would pass without proving anything.
    h.drain_client_loop();
    EXPECT_EQ(h.ctx->_liveness_probe_failures.load(), 1);
    EXPECT_EQ(h.client->count("disconnect"), 0);
    EXPECT_EQ(h.reconnects.load(), 0);
    EXPECT_TRUE(h.log->matching("Liveness probe failed").empty());
}

// A disconnect that never completes is ended by a time limit, and the reconnect is requested all
// the same. The guard set by the first call turns the second into a no-op that neither
// disconnects, asks for a reconnect nor logs its reason.
TEST(DataCtxLinkHealth, ForcedDisconnectIsBoundedAndRunsOnce) {
    CtxHarness h;
    h.client->stubborn.insert("disconnect");
    h.run(h.ctx->_force_half_dead_disconnect("recovery stuck after reconnect"));
    // A time-out carries no text of its own.
    EXPECT_EQ(h.log->matching("WARNING [DeviceSessionDataCtx] Force disconnect failed for " + h.mac + ": "),
              std::vector<std::string>{"WARNING [DeviceSessionDataCtx] Force disconnect failed for " + h.mac + ": "});
    EXPECT_EQ(h.reconnects.load(), 1);  // still asked for, after a failed disconnect

    h.run(h.ctx->_force_half_dead_disconnect("again"));
    EXPECT_EQ(h.client->count("disconnect"), 1);
    EXPECT_EQ(h.reconnects.load(), 1);
    EXPECT_TRUE(h.log->matching("(again)").empty());

    // The next stream start re-arms it.
    h.run(h.ctx->start_streaming());
    EXPECT_FALSE(h.ctx->_half_dead_disconnecting.load());
}

TEST(DataCtxLinkHealth, PostedLinkDropRunsOnTheClientLoop) {
    CtxHarness h;
    EXPECT_TRUE(h.ctx->post_half_dead_disconnect("recovery stuck after reconnect"));
    EXPECT_EQ(h.client->count("disconnect"), 0);  // not run by the caller
    h.drain_client_loop();
    EXPECT_EQ(h.log->matching("Half-dead link detected for " + h.mac +
                              " (recovery stuck after reconnect), force disconnect and reconnect")
                  .size(),
              1u);
    EXPECT_EQ(h.reconnects.load(), 1);

    // With no client there is no loop to post to, which the caller learns from the return value.
    CtxHarness offline({.with_client = false});
    EXPECT_FALSE(offline.ctx->post_half_dead_disconnect("recovery stuck after reconnect"));
}

TEST(DataCtxLinkHealth, ForcedDisconnectSurvivesAFailingReconnectAndAMissingCallable) {
    CtxHarness h;
    // The exception from the reconnect callable has to end in the log; it must not come out of the
    // forced disconnect.
    h.reconnect_throws = true;
    h.run(h.ctx->_force_half_dead_disconnect("r"));
    EXPECT_EQ(h.log->matching("ERROR [DeviceSessionDataCtx] Reconnect request failed for " + h.mac + ": worker gone")
                  .size(),
              1u);

    // Without a callable the reconnect request is left out, but the link is still dropped.
    CtxHarness g({.with_reconnect = false});
    g.run(g.ctx->_force_half_dead_disconnect("r"));
    EXPECT_EQ(g.client->count("disconnect"), 1);
}

TEST(DataCtxLinkHealth, ThreeCommandChannelFailuresWhileStreamingDispatchOnce) {
    CtxHarness h;
    h.run(h.ctx->start_streaming());
    h.ctx->note_command_channel_result(false);
    h.ctx->note_command_channel_result(false);
    EXPECT_EQ(h.client->loop->posted, 0);
    h.ctx->note_command_channel_result(false);
    EXPECT_EQ(h.client->loop->posted, 1);
    // Dispatching sets the count back to zero, so another dispatch would take three new failures.
    EXPECT_EQ(h.ctx->_cmd_channel_failures.load(), 0);
    // Every failure is logged with its number, including the third, which also dispatches.
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(h.log->matching("WARNING [DeviceSessionDataCtx] Command channel failure (" + std::to_string(n) +
                                  "/3) for " + h.mac + ": data flowing but ATT not responding")
                      .size(),
                  1u);
    h.drain_client_loop();
    EXPECT_EQ(h.log->matching("(command channel not responding), force disconnect and reconnect").size(), 1u);
    EXPECT_EQ(h.client->count("disconnect"), 1);
}

TEST(DataCtxLinkHealth, CommandChannelCountingRules) {
    CtxHarness h;
    // A success in between starts the count over.
    h.ctx->_is_data_transfering.store(true);
    h.ctx->note_command_channel_result(false);
    h.ctx->note_command_channel_result(false);
    h.ctx->note_command_channel_result(true);
    h.ctx->note_command_channel_result(false);
    EXPECT_EQ(h.ctx->_cmd_channel_failures.load(), 1);

    // Not streaming: counted past the limit, nothing dispatched.
    h.ctx->_is_data_transfering.store(false);
    for (int i = 0; i < 4; ++i) h.ctx->note_command_channel_result(false);
    // One failure left over from the first part plus these four: the count is kept while not
    // streaming and does not stop at the limit of 3.
    EXPECT_EQ(h.ctx->_cmd_channel_failures.load(), 5);
    EXPECT_EQ(h.client->loop->posted, 0);

    // Restarting or already disconnecting: still nothing.
    h.ctx->_is_data_transfering.store(true);
    h.ctx->_is_restarting_stream.store(true);
    h.ctx->note_command_channel_result(false);
    h.ctx->_is_restarting_stream.store(false);
    h.ctx->_half_dead_disconnecting.store(true);
    h.ctx->note_command_channel_result(false);
    EXPECT_EQ(h.client->loop->posted, 0);

    // Streaming again with the count past the limit: the next failure dispatches.
    h.ctx->_half_dead_disconnecting.store(false);
    // The count is already above 3 here, so the limit must be tested as "at least", not "equal
    // to"; otherwise this failure would never dispatch.
    h.ctx->note_command_channel_result(false);
    EXPECT_EQ(h.client->loop->posted, 1);
}

TEST(DataCtxLinkHealth, FailedDispatchIsLoggedWithTheCountAtZero) {
    CtxHarness h;
    h.ctx->_is_data_transfering.store(true);
    h.client->loop->refuse_posts = true;
    for (int i = 0; i < 3; ++i) h.ctx->note_command_channel_result(false);
    // The count is reset even though the loop took nothing, so a retry waits for three more
    // failures and does not follow on the next one.
    EXPECT_EQ(h.ctx->_cmd_channel_failures.load(), 0);
    EXPECT_EQ(h.log->matching("ERROR [DeviceSessionDataCtx] Failed to schedule half-dead disconnect for " + h.mac +
                              ": loop refused the task")
                  .size(),
              1u);
}

TEST(DataCtxLinkHealth, OfflineContextOnlyCounts) {
    CtxHarness h({.with_client = false});
    h.ctx->_is_data_transfering.store(true);
    for (int i = 0; i < 4; ++i) h.ctx->note_command_channel_result(false);
    // Four is past the limit of 3. A dispatch would have reset the count, so the value shows that
    // none was attempted without a client.
    EXPECT_EQ(h.ctx->_cmd_channel_failures.load(), 4);
    h.ctx->_check_liveness_probe(100);
    EXPECT_FALSE(h.ctx->_liveness_probe_in_flight.load());
}

}  // namespace
}  // namespace sensor::test
