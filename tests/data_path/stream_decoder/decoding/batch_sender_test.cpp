// Batch cutting and delivery: batch sizes and remainders, the fields a delivered
// batch carries, serialisation failures, and back-pressure from a full queue.
#include <functional>

#include <gtest/gtest.h>

#include "sensor/data_path/frame_pool/frame_pool.h"
#include "kelvana/device_info.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "tests/data_path/stream_decoder/decoding/datapath_fixture.h"

namespace sensor::test {
namespace {

// Samples are put into a slot by hand, sendSignalBatch cuts whole batches from it and queues them
// in serialised form, and a drain turns each queue entry back into batches for the data callback.
// The fixture's callback collects them in delivered; several tests install their own to stop the
// stream, throw, keep batches or drain again. A test therefore configures the slot, fills it,
// sends and then drains, and samples short of a batch wait in the slot for the next send. With a
// full queue the send itself runs the callback, which the small queues provoke.
class BatchSenderTest : public DataPathTest {
protected:
    // Appends `count` samples numbered from `from` to every listed channel.
    void fill(SignalBatch& slot, std::vector<int> counts, int from = 0) {
        // The channel list only grows here: a shorter `counts` leaves further channels in place,
        // and samples already waiting stay in front of the new ones.
        slot._channelSamples.resize(std::max(slot._channelSamples.size(), counts.size()));
        for (size_t c = 0; c < counts.size(); ++c)
            for (int i = 0; i < counts[c]; ++i) {
                Sample s;
                // Raw value and sample index get the same number, so the text of a batch also
                // shows which samples it holds and in what order.
                s._channelIndex = static_cast<int32_t>(c);
                s._rawData = from + i;
                s._sampleIndex = from + i;
                slot._channelSamples[c].push_back(s);
            }
    }
    // Gives one string per delivered batch in delivery order; a batch whose channel is absent or
    // empty gives "", so it still counts.
    std::vector<std::string> batch_texts(size_t c = 0) const {
        std::vector<std::string> out;
        for (const auto& b : delivered) out.push_back(channel_text(*b, c));
        return out;
    }
};

TEST_F(BatchSenderTest, CutsWholeBatchesAndKeepsTheRemainder) {
    SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.channels = 2, .mask = 3, .min_samples = 4});
    // Three samples are fewer than the batch size of four, so this send must queue nothing and
    // leave the slot as it was.
    fill(slot, {3, 3});
    ctx.sendSignalBatch(slot, parsed);
    EXPECT_TRUE(parsed.empty());
    fill(slot, {8, 8}, 3);  // 11 samples: two batches, 3 left
    ctx.sendSignalBatch(slot, parsed);
    // A queue entry holds everything one send cut, so the queue's size counts sends and not
    // batches.
    ASSERT_EQ(parsed.size(), 1u);  // both batches in one entry
    drain();
    EXPECT_EQ(batch_texts(), (std::vector<std::string>{"0 1 2 3", "4 5 6 7"}));
    EXPECT_EQ(batch_texts(1), (std::vector<std::string>{"0 1 2 3", "4 5 6 7"}));
    EXPECT_EQ(channel_text(slot), "8 9 10");
    // The twelfth sample completes the third batch, which must begin with the remainder 8 9 10 and
    // not with the new sample.
    fill(slot, {1, 1}, 11);
    ctx.sendSignalBatch(slot, parsed);
    drain();
    EXPECT_EQ(channel_text(*delivered.back()), "8 9 10 11");
    // Cutting removes samples but keeps the channel lists themselves, so the slot still has two
    // empty channels.
    ASSERT_EQ(slot._channelSamples.size(), 2u);
    EXPECT_TRUE(slot._channelSamples[0].empty() && slot._channelSamples[1].empty());
}

TEST_F(BatchSenderTest, ChannelsOfUnequalLength) {
    SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.channels = 3, .mask = 7, .min_samples = 2});
    // With a batch size of 2, channel 0 gives 4 / 2 = 2 batches, channel 1 would give none and
    // channel 2 three. The two batches expected below match channel 0.
    fill(slot, {4, 1, 7});
    ctx.sendSignalBatch(slot, parsed);
    drain();
    ASSERT_EQ(delivered.size(), 2u);
    // Channel 1 puts its single sample in the first batch and is empty in the second; running
    // short neither blocks the cut nor shifts the other channels.
    EXPECT_EQ(batch_texts(1), (std::vector<std::string>{"0", ""}));
    EXPECT_EQ(batch_texts(2), (std::vector<std::string>{"0 1", "2 3"}));
    EXPECT_EQ(channel_text(slot, 2), "4 5 6");  // a longer channel keeps its surplus
}

TEST_F(BatchSenderTest, DeliveredBatchFields) {
    auto info = std::make_shared<DeviceInfo>();
    info->DeviceName = "Band-7";
    ctx._device_info.store(info);
    ctx._stream_start_ts_ms.store(123456);
    ctx._stream_start_ts_sec.store(1'700'000'000.5);
    ctx._stream_first_delay_ms.store(42);
    // The values differ from the SlotSpec defaults and from each other, so a field that was
    // skipped or swapped shows up.
    SignalBatch& slot = configure(SIGNAL_KIND_ECG, SlotSpec{.kind = SignalKind::NTF_ECG, .bits = 24, .channels = 1,
                                                            .package_samples = 5, .min_samples = 2, .rate = 500.0});
    slot._lostPackageCount = 7;
    fill(slot, {2});
    ctx.sendSignalBatch(slot, parsed);
    drain();
    ASSERT_EQ(delivered.size(), 1u);
    const SignalBatch& b = *delivered[0];
    EXPECT_EQ(b._signalKind, SignalKind::NTF_ECG);
    EXPECT_EQ(b._deviceMac, h.mac);
    EXPECT_EQ(b._deviceName, "Band-7");
    EXPECT_EQ(b._sampleRate, 500.0);
    EXPECT_EQ(b._channelCount, 1);
    EXPECT_EQ(b._minPackageSampleCount, 2);
    EXPECT_EQ(b._lostPackageCount, 7);
    // The slot was configured with 5 samples per package and 24 bits, yet the delivered batch
    // holds 0 for both: these two fields do not travel with it.
    EXPECT_EQ(b._packageSampleCount, 0);
    EXPECT_EQ(b._resolutionBits, 0);
    EXPECT_EQ(b._startTimeStamp, 123456);
    EXPECT_EQ(b._startTimeSec, 1'700'000'000.5);
    EXPECT_EQ(b._delay, 42);

    // Without device information the batch must still be delivered, with an empty name.
    ctx._device_info.store(nullptr);
    fill(slot, {2});
    ctx.sendSignalBatch(slot, parsed);
    drain();
    EXPECT_EQ(delivered.back()->_deviceName, "");
}

TEST_F(BatchSenderTest, NothingLeavesWhileTheStreamIsStopped) {
    SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.min_samples = 1});
    // At a batch size of 1 these would make 5000 batches; the stopped stream must keep the send
    // from cutting at all, so the samples stay in the slot.
    fill(slot, {5000});
    ctx._is_data_transfering.store(false);
    ctx.sendSignalBatch(slot, parsed);
    EXPECT_TRUE(parsed.empty());
    EXPECT_EQ(slot._channelSamples[0].size(), 5000u);
}

TEST_F(BatchSenderTest, NoDeliverySizeCutsNothing) {
    // A batch size of zero means no batch can be formed, so the samples have to remain where they
    // are.
    SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.min_samples = 0});
    fill(slot, {3});
    ctx.sendSignalBatch(slot, parsed);  // no division by zero
    EXPECT_TRUE(parsed.empty());
    EXPECT_EQ(slot._channelSamples[0].size(), 3u);
}

TEST_F(BatchSenderTest, ABatchThatCannotBeSerialisedIsLeftOut) {
    // With one sample per batch, a failure costs exactly one sample, and its neighbours 0 and 2
    // show that the rest of the same send goes on.
    SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.min_samples = 1});
    fill(slot, {3});
    slot._channelSamples[0][1]._rawData = int64_t{1} << 40;  // beyond the schema's field
    ctx.sendSignalBatch(slot, parsed);
    drain();
    EXPECT_EQ(batch_texts(), (std::vector<std::string>{"0", "2"}));
    EXPECT_EQ(h.log->matching("ERROR [DeviceSessionDataCtx] Failed to serialize SignalBatch to FlatBuffers: ").size(), 1u);

    fill(slot, {1});
    // The failed sample was cut from the slot along with the others, so position 0 is the new one.
    // As the send's sole batch fails, no entry may be queued, not even an empty one.
    slot._channelSamples[0][0]._rawData = int64_t{1} << 40;
    ctx.sendSignalBatch(slot, parsed);
    EXPECT_TRUE(parsed.empty());
}

TEST_F(BatchSenderTest, FullQueueDeliversOnThisThreadWithoutLossOrReordering) {
    ParsedQueue small(2);
    // A timeout of zero makes a put into the full queue give up at once, so the test reaches the
    // forced delivery without waiting.
    ctx._parsed_put_timeout = 0.0;
    // The index length must match the 2 passed to package() below; the default batch size of 1
    // turns each package into one queue entry.
    SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.index_length = 2});
    int slow_calls = 0;
    ctx._on_data_callback = [&](std::vector<SignalBatchPtr> batches) {
        ++slow_calls;
        for (auto& b : batches) delivered.push_back(std::move(b));
    };
    const double before = h.clock.wall.load();
    // Moving the clock on after `before` was read lets the check below tell a progress time set
    // during the loop from an earlier one.
    h.clock.advance(5.0);
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(ctx._processDataPackage(package(SignalKind::NTF_EEG, i, 2, {static_cast<uint8_t>(i)}), small, {}));
        EXPECT_LE(small.size(), 2u);
    }
    // Of 50 entries the queue still holds the last 2, so 50 - 2 = 48 were pushed out, oldest
    // first, to make room.
    EXPECT_EQ(delivered.size(), 48u);  // delivered by the decoding thread itself
    EXPECT_GT(ctx._last_progress_time.load(), before);
    while (ctx._drain_parsed_one(small)) {
    }
    // The full sequence 0 to 49 must come out unbroken, across the forced deliveries and the final
    // drain alike.
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += (i ? " " : "") + std::to_string(i);
    EXPECT_EQ(delivered_text(SignalKind::NTF_EEG), expected);
    // Each entry gets its own callback: 48 forced and 2 drained.
    EXPECT_EQ(slow_calls, 50);
    (void)slot;
}

TEST_F(BatchSenderTest, StoppingWhileTheQueueIsFullDropsTheEntrySilently) {
    ParsedQueue small(1);
    ctx._parsed_put_timeout = 0.0;
    SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.min_samples = 1});
    fill(slot, {1});
    ctx.sendSignalBatch(slot, small);
    // The data callback stops the stream while it delivers the oldest entry.
    ctx._on_data_callback = [&](std::vector<SignalBatchPtr>) { ctx._is_data_transfering.store(false); };
    fill(slot, {1}, 1);
    // The queue of one is full, so this send delivers sample 0 itself. That callback stops the
    // stream, and sample 1 is then dropped instead of queued, which leaves the queue empty and
    // logs no failure.
    ctx.sendSignalBatch(slot, small);
    EXPECT_TRUE(small.empty());
    EXPECT_TRUE(h.log->matching("Failed to enqueue").empty());
}

TEST_F(BatchSenderTest, DrainReportsEmptyQueuesAndSurvivesBadEntries) {
    // False means that nothing was taken, which is what ends a loop such as drain().
    EXPECT_FALSE(ctx._drain_parsed_one(parsed));
    // An entry without batches still counts as taken, so the drain answers true although no batch
    // is delivered.
    ASSERT_TRUE(parsed.try_put({}));
    EXPECT_TRUE(ctx._drain_parsed_one(parsed));
    EXPECT_TRUE(delivered.empty());

    SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.min_samples = 1});
    fill(slot, {2});
    ctx.sendSignalBatch(slot, parsed);
    auto entry = *parsed.try_get();
    ASSERT_EQ(entry.size(), 2u);
    // The unreadable buffer sits between two good ones, so the test shows that both the batch
    // before it and the one after it survive.
    entry.insert(entry.begin() + 1, Bytes{0x01, 0x02, 0x03});
    parsed.try_put(entry);
    int calls = 0;
    ctx._on_data_callback = [&](std::vector<SignalBatchPtr> b) {
        ++calls;
        // The batches are recorded before the throw, so the checks can still see what the callback
        // was given.
        for (auto& x : b) delivered.push_back(x);
        throw std::runtime_error("application bug");
    };
    EXPECT_TRUE(ctx._drain_parsed_one(parsed));
    EXPECT_EQ(batch_texts(), (std::vector<std::string>{"0", "1"}));
    // Both good batches of the entry arrive in a single call.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(h.log->matching("Unexpected error deserializing parsed data").size(), 1u);

    // A callback that threw does not stop later deliveries; no callback consumes silently.
    fill(slot, {1}, 2);
    ctx.sendSignalBatch(slot, parsed);
    EXPECT_TRUE(ctx._drain_parsed_one(parsed));
    EXPECT_EQ(calls, 2);
    ctx._on_data_callback = nullptr;
    fill(slot, {1}, 3);
    ctx.sendSignalBatch(slot, parsed);
    EXPECT_TRUE(ctx._drain_parsed_one(parsed));
    EXPECT_TRUE(parsed.empty());
}

TEST_F(BatchSenderTest, BatchesTheCallbackKeepsStayItsOwnAndTheRestReturnToThePool) {
    SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.channels = 2, .mask = 3, .min_samples = 2});
    const FramePool& pool = *ctx._object_pool;
    std::vector<SignalBatchPtr> kept;
    bool keep = true;
    ctx._on_data_callback = [&](const std::vector<SignalBatchPtr>& batches) {
        // Copying the pointers is what keeps these batches out of the pool after the callback
        // returns.
        if (keep) kept.insert(kept.end(), batches.begin(), batches.end());
    };
    for (int i = 0; i < 12; ++i) {
        // Rounds 0, 3, 6 and 9 keep their batch. Samples start at 2 * i, which gives the texts 0
        // 1, 6 7, 12 13 and 18 19 at the end.
        keep = i % 3 == 0;
        fill(slot, {2, 2}, 2 * i);
        ctx.sendSignalBatch(slot, parsed);
        // Read after the send and before the drain, so the difference measured is the drain's
        // alone.
        const size_t idle_before = pool.idle_signal_batches();
        drain();
        // The drain took one batch from the pool; it is back unless the callback kept it.
        EXPECT_EQ(pool.idle_signal_batches(), keep ? idle_before - 1 : idle_before) << i;
    }
    // Later deliveries reused the let-go batches, never the kept ones.
    std::vector<std::string> texts;
    for (const auto& b : kept) texts.push_back(channel_text(*b, 0) + "|" + channel_text(*b, 1));
    EXPECT_EQ(texts, (std::vector<std::string>{"0 1|0 1", "6 7|6 7", "12 13|12 13", "18 19|18 19"}));
}

// The results waiting together go out as one run, each by its own callback, and the run hook
// follows once; the run ends early where the idle consumer would stop delivering. The delivery
// a full queue forces is a run of one.
TEST_F(BatchSenderTest, WaitingResultsGoOutAsOneRunThatTheHookEnds) {
    SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.min_samples = 1});
    std::vector<std::string> seen;
    std::function<void()> during_callback;
    ctx._on_data_callback = [&](const std::vector<SignalBatchPtr>& batches) {
        seen.push_back(channel_text(*batches.at(0)));
        if (during_callback) during_callback();
    };
    ctx._on_delivery_run_end = [&] { seen.push_back("end"); };
    struct Case {
        const char* name;
        std::function<void()> during_callback;
        std::vector<std::string> expected;
    };
    // Three results wait in each case. In the last three cases the first callback changes the
    // context's state, so the run must end after one result, still followed by the hook.
    const std::vector<Case> cases = {
        {"all that waits", nullptr, {"0", "1", "2", "end"}},
        {"a notification arrives", [&] { push_raw(Bytes{0x01}); }, {"0", "end"}},
        {"the stream stops", [&] { ctx._is_data_transfering.store(false); }, {"0", "end"}},
        {"the context stops", [&] { ctx._is_running.store(false); }, {"0", "end"}},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 3; ++i) {
            fill(slot, {1}, i);
            ctx.sendSignalBatch(slot, parsed);
        }
        // Sending and the previous case's final drain may have written here, so the record starts
        // anew just before the run under test.
        seen.clear();
        during_callback = c.during_callback;
        EXPECT_TRUE(ctx._drain_parsed_one(parsed)) << c.name;
        EXPECT_EQ(seen, c.expected) << c.name;
        // The state is put back before the leftovers are drained: a flag left off or a raw
        // notification left waiting would cut the next case's run short.
        during_callback = nullptr;
        ctx._is_data_transfering.store(true);
        ctx._is_running.store(true);
        while (ctx._rawDataBuffer->try_get()) {
        }
        drain();
        EXPECT_TRUE(parsed.empty()) << c.name;
    }

    ParsedQueue small(1);
    ctx._parsed_put_timeout = 0.0;
    // The second send forces 0 out and the third forces 1 out, so 2 is waiting when the record is
    // cleared. Sending 3 then delivers 2 alone.
    for (int i = 0; i < 3; ++i) {
        fill(slot, {1}, i);
        ctx.sendSignalBatch(slot, small);
    }
    seen.clear();
    fill(slot, {1}, 3);
    ctx.sendSignalBatch(slot, small);
    EXPECT_EQ(seen, (std::vector<std::string>{"2", "end"}));
}

TEST_F(BatchSenderTest, ADrainInsideTheCallbackLeavesTheOuterListAlone) {
    SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.min_samples = 1});
    // Two separate sends make two entries, so the inner drain finds one left while the outer
    // callback still holds its own.
    fill(slot, {1});
    ctx.sendSignalBatch(slot, parsed);
    fill(slot, {1}, 1);
    ctx.sendSignalBatch(slot, parsed);
    std::vector<std::string> seen;
    ctx._on_data_callback = [&](const std::vector<SignalBatchPtr>& batches) {
        seen.push_back("in " + channel_text(*batches.at(0)));
        ctx._drain_parsed_one(parsed);  // as a full queue would while the callback feeds data
        seen.push_back("after " + std::to_string(batches.size()) + " " + channel_text(*batches.at(0)));
    };
    drain();
    // The inner delivery of 1 finishes first; afterwards the outer list must still have one batch
    // with sample 0, which a list shared between both deliveries would have lost.
    EXPECT_EQ(seen, (std::vector<std::string>{"in 0", "in 1", "after 1 1", "after 1 0"}));
}

}  // namespace
}  // namespace sensor::test
