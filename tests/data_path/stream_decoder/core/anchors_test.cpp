#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/first_arrival.h"
#include "tests/data_path/stream_decoder/support/ctx_harness.h"

namespace sensor::test {
namespace {

TEST(DataCtxAnchors, AbsoluteTimeFromAnchorDelayAndRate) {
    struct Case {
        double anchor;
        int64_t delay_ms;
        double rate;
        int64_t index;
        double expected;
    };
    const Case cases[] = {
        {10.5, 250, 250, 500, 12.75},  // anchor + delay + index / rate
        {10.5, 250, 250, 0, 10.75},    // index 0: anchor plus delay exactly
        {0.0, 250, 250, 500, 0.0},     // unknown anchor
        {10.5, 250, 0, 500, 0.0},      // unknown rate
        {-1.0, 0, 250, 5, 0.0},
    };
    CtxHarness h;
    SignalBatch batch;
    for (const auto& c : cases) {
        h.ctx->_stream_start_ts_sec.store(c.anchor);
        h.ctx->_stream_first_delay_ms.store(c.delay_ms);
        batch._sampleRate = c.rate;
        EXPECT_DOUBLE_EQ(h.ctx->_abs_ts(batch, c.index), c.expected) << c.anchor << " " << c.rate;
    }
}

TEST(DataCtxAnchors, ClientReportsSetTheAnchorsAndANewStartDropsTheDelay) {
    CtxHarness h;
    auto& ctx = *h.ctx;
    h.client->first_delay_cb(40);  // before any start: stored as given
    EXPECT_EQ(ctx._stream_first_delay_ms.load(), 40);

    h.client->stream_start_cb(4294967295, 1'700'000'000'123);
    EXPECT_EQ(ctx._stream_start_ts_ms.load(), 4294967295);
    EXPECT_DOUBLE_EQ(ctx._stream_start_ts_sec.load(), 1'700'000'000.123);
    EXPECT_EQ(ctx._stream_first_delay_ms.load(), 0);

    h.client->first_delay_cb(12);
    EXPECT_EQ(ctx._stream_first_delay_ms.load(), 12);

    // Without the wall time the 32-bit stamp stands in for the anchor seconds.
    ctx._note_stream_start_ts(123456, std::nullopt);
    EXPECT_DOUBLE_EQ(ctx._stream_start_ts_sec.load(), 123.456);
    EXPECT_EQ(ctx._stream_first_delay_ms.load(), 0);
    EXPECT_EQ(h.log->matching("DEBUG [DeviceSessionDataCtx] stream start at ts 123456").size(), 1u);
}

// Sample times count from the first notification's arrival on the clock a capture records with,
// so that its replay and export give the same times; the stack's first-packet delay (what the
// aligned start compares) stands in until an arrival is reported, and each start forgets both.
TEST(DataCtxAnchors, TheFirstArrivalIsWhatSampleTimesCountFrom) {
    CtxHarness h;
    auto& ctx = *h.ctx;
    SignalBatch batch;
    batch._sampleRate = 100;
    ctx._note_stream_start_ts(1000, 1'700'000'001'000);
    ctx._note_first_packet_delay(3);
    EXPECT_DOUBLE_EQ(ctx._abs_ts(batch, 10), 1'700'000'001.103);

    ctx._note_first_packet_arrival(8);
    EXPECT_DOUBLE_EQ(ctx._abs_ts(batch, 10), 1'700'000'001.108);
    EXPECT_EQ(ctx._time_base_delay_ms(), 8);
    EXPECT_EQ(ctx._stream_first_delay_ms.load(), 3);  // the aligned start's figure is its own

    ctx._note_first_packet_arrival(-2);  // a notification stamped before the start is no arrival
    EXPECT_EQ(ctx._time_base_delay_ms(), 8);

    ctx._note_stream_start_ts(2000, 1'700'000'002'000);
    EXPECT_EQ(ctx._time_base_delay_ms(), 0);
    EXPECT_DOUBLE_EQ(ctx._abs_ts(batch, 0), 1'700'000'002.0);
}

// Live delivery, replay and export take a first arrival by this one rule; a capture's record
// times are whatever its bytes say, so times decades apart give no delay either (and no overflow).
TEST(DataCtxAnchors, AnArrivalBeforeItsStartIsNoDelayToCountFrom) {
    const struct {
        std::int64_t start, arrival;
        std::optional<std::int64_t> delay;
    } cases[] = {
        {1'700'000'000'000, 1'700'000'000'021, 21},
        {1'700'000'000'000, 1'700'000'000'000, 0},
        {1'700'000'000'000, 1'699'999'999'999, std::nullopt},  // the wall clock stepped back 1 ms
        {INT64_MIN + 5, 1'700'000'000'000, std::nullopt},       // a record time of 2^63 + 5, read as signed
        {0, INT64_MAX, INT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(first_arrival_delay_ms(c.start, c.arrival), c.delay) << c.start << " " << c.arrival;
}

TEST(DataCtxAnchors, StopResetAndCloseLeaveTheAnchors) {
    CtxHarness h;
    h.ctx->_note_stream_start_ts(5000, 1'700'000'005'000);
    h.ctx->_note_first_packet_delay(30);
    h.ctx->reset();
    h.ctx->close();
    EXPECT_EQ(h.ctx->_stream_start_ts_ms.load(), 5000);
    EXPECT_EQ(h.ctx->_stream_first_delay_ms.load(), 30);
}

}  // namespace
}  // namespace sensor::test
