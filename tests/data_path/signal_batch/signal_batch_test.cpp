/*
 * Checks the batch record itself, without serialising it: its constructed values, how reset and
 * clear differ, the getters that look up one sample, and clone. The tests build small batches from
 * the shared fixtures, whose samples can be computed again from channel and index, so expected
 * values come from the same function. Lookups are bounded by the channel lists and throw
 * std::out_of_range with the place in the text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "kelvana/signal_batch.h"
#include "tests/support/batch_fixtures.h"

namespace {

using sensor::Sample;
using sensor::SignalBatch;
using sensor::SignalKind;
using batch_fixtures::channels;
using batch_fixtures::configured_batch;
using batch_fixtures::sample;

// Two values are not zero or empty, the kind and the index length of 2. The package counter starts
// at 0, unlike after clear.
TEST(SignalBatchRecord, ConstructedState) {
    const SignalBatch b;
    EXPECT_EQ(b.getDeviceMac(), "");
    EXPECT_EQ(b.getDeviceName(), "");
    EXPECT_EQ(b.getSignalKind(), SignalKind::NTF_EEG);
    EXPECT_EQ(b.getSampleRate(), 0.0);
    EXPECT_EQ(b.getChannelCount(), 0);
    EXPECT_EQ(b.getChannelMask(), 0u);
    EXPECT_EQ(b.getSampleCount(), 0);
    EXPECT_EQ(b.getLostPackageCount(), 0);
    EXPECT_EQ(b.getStartTimeStamp(), 0);
    EXPECT_EQ(b.getDelay(), 0);
    EXPECT_EQ(b.getStartTimeSec(), 0.0);
    EXPECT_TRUE(b.channelSamples().empty());
    EXPECT_EQ(b._packageIndexLength, 2);
    EXPECT_EQ(b._lastPackageCounter, 0);
}

TEST(SignalBatchRecord, ResetRestoresEveryFieldInPlace) {
    SignalBatch b = configured_batch();
    // A reference taken before the reset, while the sample below is a copy; the first must follow
    // the reset and the second must not.
    const auto& held = b.channelSamples();
    const Sample kept = held[0][1];
    b.reset();
    EXPECT_EQ(b, SignalBatch{});
    EXPECT_EQ(&held, &b.channelSamples());
    EXPECT_TRUE(held.empty()) << "a holder of the channel list sees it emptied";
    EXPECT_EQ(kept, sample(0, 101)) << "samples taken out keep their values";

    Sample s = sample(5, 5);  // lost, negative raw value: every field set
    s.reset();
    EXPECT_EQ(s, Sample{});
}

TEST(SignalBatchRecord, ClearKeepsConfigurationAndMarksGateUnset) {
    SignalBatch b = configured_batch();
    b.clear();
    // Built from the same fixture with only the cleared fields changed, so a clear that touched
    // any other field fails the comparison.
    SignalBatch expected = configured_batch();
    expected._channelSamples.clear();
    expected._lastPackageCounter = -1;  // not 0: "no package since clear"
    expected._lastPackageIndex = 0;
    expected._lostPackageCount = 0;
    EXPECT_EQ(b, expected);
}

TEST(SignalBatchLookup, PlacesInAndOutOfRange) {
    SignalBatch b;
    b._channelCount = 4;  // plays no part: the channel lists bound the index
    // Numbering starts at 40 in both channels: channel 0 holds 40, 41 and 42, and channel 1 holds
    // 40.
    b._channelSamples = channels({3, 1}, 40);
    EXPECT_EQ(&b.getChannelSample(0, 1), &b._channelSamples[0][1]) << "the stored sample, not a copy";
    // Every field of every fixture sample differs from its neighbours' and from the
    // sample's other fields, so a getter reading the wrong place or field fails.
    struct Place {
        int64_t channel, position;
    };
    for (const Place at : {Place{0, 0}, Place{0, 1}, Place{0, 2}, Place{1, 0}}) {
        const Sample expected = sample(static_cast<int>(at.channel), 40 + at.position);
        SCOPED_TRACE(testing::Message() << "place " << at.channel << ", " << at.position);
        EXPECT_EQ(b.getRawData(at.channel, at.position), expected._rawData);
        EXPECT_EQ(b.getData(at.channel, at.position), expected._data);
        EXPECT_EQ(b.getSampleIndex(at.channel, at.position), expected._sampleIndex);
        EXPECT_EQ(b.getImpedance(at.channel, at.position), expected._impedance);
        EXPECT_EQ(b.getSaturation(at.channel, at.position), expected._saturation);
        EXPECT_EQ(b.isLost(at.channel, at.position), expected._isLost);
        EXPECT_EQ(b.getAbsTimeStampInSec(at.channel, at.position), expected._absTimeStampInSec);
    }
    EXPECT_TRUE(b.isLost(0, 1)) << "the fixture's index 41 is a lost placeholder";

    struct Miss {
        int64_t channel, position;
        const char* text;
    };
    const Miss misses[] = {
        {-1, 0, "SignalBatch: index out of range (-1, 0)"},  // never counts from the end
        {2, 0, "SignalBatch: index out of range (2, 0)"},    // channelCount 4 does not help
        {0, -1, "SignalBatch: index out of range (0, -1)"},
        {0, 3, "SignalBatch: index out of range (0, 3)"},
        {1, 1, "SignalBatch: index out of range (1, 1)"},  // valid in the longer channel only
    };
    for (const auto& m : misses) {
        try {
            b.getChannelSample(m.channel, m.position);
            ADD_FAILURE() << m.text << " did not throw";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), m.text);
        }
        EXPECT_THROW(b.getRawData(m.channel, m.position), std::out_of_range);
        EXPECT_THROW(b.isLost(m.channel, m.position), std::out_of_range);
        // The rate is still 0 here, for which a valid place gives 0; a bad place must throw all
        // the same.
        EXPECT_THROW(b.getTimeStampInMs(m.channel, m.position), std::out_of_range) << "whatever the rate";
    }
    try {
        // Without any channel, even (0, 0) is out of range.
        SignalBatch{}.getChannelSample(0, 0);
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "SignalBatch: index out of range (0, 0)");
    }
}

TEST(SignalBatchLookup, TimeStampInMs) {
    struct Case {
        double rate;
        int64_t index;
        int64_t ms;
    };
    // The result is index / rate * 1000: 7 / 3 gives 2333.33, cut to 2333. A rate that is zero,
    // negative or NaN gives 0. At 1e-300 the result is about 5e303, and converting that to int64
    // unchecked would be undefined behaviour.
    const Case cases[] = {
        {250.0, 250, 1000},
        {3.0, 7, 2333},  // truncated
        {3.0, -7, -2333},  // toward zero
        {0.0, 250, 0},
        {-250.0, 250, 0},
        {std::nan(""), 250, 0},
        {1e-300, 5, std::numeric_limits<int64_t>::max()},  // saturates instead of overflowing
        {1e-300, -5, std::numeric_limits<int64_t>::min()},
    };
    for (const auto& c : cases) {
        SignalBatch b;
        b._sampleRate = c.rate;
        b._channelSamples = {{sample(0, c.index)}};
        EXPECT_EQ(b.getTimeStampInMs(0, 0), c.ms) << "rate " << c.rate << " index " << c.index;
    }
}

TEST(SignalBatchLookup, StartSampleIndexLooksAtChannelZeroOnly) {
    SignalBatch b;
    EXPECT_EQ(b.startSampleIndex(), 0);
    EXPECT_TRUE(b.isDataValid(5, 7));
    // Channel 0 is empty, so the answer is 0 although channel 1 starts at 900. A caller cannot
    // tell this 0 from a real first index of 0.
    b._channelSamples = {{}, {sample(1, 900)}};
    EXPECT_EQ(b.startSampleIndex(), 0);
    EXPECT_EQ(b.getSampleIndex(1, 0), 900);
    b._channelSamples[0].push_back(sample(0, 31));
    EXPECT_EQ(b.startSampleIndex(), 31);
    EXPECT_EQ(b.startSampleIndex(), b.getSampleIndex(0, 0));
}

// Changes are made in both directions, first to the copy and then to the source, so shared storage
// would show whichever side owned it.
TEST(SignalBatchCopy, CloneSharesNothing) {
    SignalBatch source = configured_batch();
    SignalBatch copy = source.clone();
    EXPECT_EQ(copy, source) << "every field, empty channel lists included";
    ASSERT_EQ(copy._channelSamples.size(), 3u);
    EXPECT_NE(&copy._channelSamples[0][0], &source._channelSamples[0][0]);

    // Touches each level in turn: a sample, a channel's length, the list of channels and a text.
    copy._channelSamples[0][0]._rawData = 999;
    copy._channelSamples[1].push_back(sample(1, 1));
    copy._channelSamples.pop_back();
    copy._deviceMac = "other";
    EXPECT_EQ(source, configured_batch());

    source._channelSamples[0].clear();
    EXPECT_EQ(copy._channelSamples[0].size(), 3u);
    EXPECT_EQ(SignalBatch{}.clone(), SignalBatch{});
}

}  // namespace
