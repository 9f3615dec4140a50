// The first batch of each kind after a restored stream says how long its link was down.
#include <gtest/gtest.h>

#include "sensor/app/device_session/stream_gaps.h"

namespace sensor::device_session {
namespace {

// Channel 0 of a batch at 100 Hz: `count` samples from `first_index`, the first at `first_time`.
SignalBatch batch(SignalKind kind, int64_t first_index, double first_time, int count = 10) {
    SignalBatch b;
    b._signalKind = kind;
    b._sampleRate = 100.0;
    b._channelSamples.resize(1);
    for (int i = 0; i < count; ++i) {
        Sample s;
        s._sampleIndex = first_index + i;
        s._absTimeStampInSec = first_time > 0 ? first_time + i / 100.0 : 0.0;  // 0: no time anchor
        b._channelSamples[0].push_back(s);
    }
    return b;
}

TEST(StreamGaps, OnlyTheFirstBatchOfEachKindOfTheRestoredStreamCarriesTheGap) {
    StreamGaps gaps;
    struct Step {
        const char* what;
        bool interrupt_before;
        SignalKind kind;
        int64_t first_index;
        double first_time;
        double gap_sec;
        int64_t gap_samples;
    };
    const Step steps[] = {
        {"a stream's first batch", false, SignalKind::NTF_EEG, 0, 1000.00, 0, 0},
        {"another kind's first batch", false, SignalKind::NTF_ACC, 0, 1000.00, 0, 0},
        {"the stream goes on", false, SignalKind::NTF_EEG, 10, 1000.10, 0, 0},
        // Samples 0..19 ended at 1000.19; the link is lost.
        {"the old stream's last batch, still on its way", true, SignalKind::NTF_EEG, 20, 1000.20, 0, 0},
        // The last sample seen: index 29 at 1000.29. Restored at 1002.80: 2.5 s lie between.
        {"the restored stream", false, SignalKind::NTF_EEG, 0, 1002.80, 2.50, 250},
        {"it goes on", false, SignalKind::NTF_EEG, 10, 1002.90, 0, 0},
        // The other kind answers for the same loss with its own first batch.
        {"the other kind, restored", false, SignalKind::NTF_ACC, 0, 1003.00, 2.90, 290},
        // A stream that starts again with no loss (stopped and started) is no gap.
        {"a new stream without a loss", false, SignalKind::NTF_EEG, 0, 1010.00, 0, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.interrupt_before) gaps.mark_interrupted();
        auto b = batch(s.kind, s.first_index, s.first_time);
        gaps.annotate(b);
        EXPECT_NEAR(b.getGapSeconds(), s.gap_sec, 1e-6);
        EXPECT_EQ(b.getGapSampleCount(), s.gap_samples);
    }
}

TEST(StreamGaps, NothingIsSaidWithoutTimesOrARate) {
    StreamGaps gaps;
    auto before = batch(SignalKind::NTF_EEG, 0, 0.0);  // no time anchor
    gaps.annotate(before);
    gaps.mark_interrupted();
    auto after = batch(SignalKind::NTF_EEG, 0, 1002.0);
    gaps.annotate(after);
    EXPECT_EQ(after.getGapSeconds(), 0.0);
    EXPECT_EQ(after.getGapSampleCount(), 0);

    gaps.mark_interrupted();
    auto no_rate = batch(SignalKind::NTF_EEG, 0, 1005.0);
    no_rate._sampleRate = 0.0;
    gaps.annotate(no_rate);
    EXPECT_EQ(no_rate.getGapSampleCount(), 0);
}

}  // namespace
}  // namespace sensor::device_session
