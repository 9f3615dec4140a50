// Placeholders for the samples a stream's indices skip, where the skip falls and however
// long it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sensor/capture/capture_formats/lost_placeholders.h"

namespace {

using sensor::capture_formats::SkippedSamples;

constexpr double kRate = 100.0;
constexpr double kStart = 1700000000.0;

// A batch of two EEG channels holding samples of these indices, each at its time in the stream.
sensor::SignalBatch batch_of(const std::vector<std::int64_t>& indices) {
    sensor::SignalBatch batch;
    batch._signalKind = sensor::SignalKind::NTF_EEG;
    batch._sampleRate = kRate;
    batch._channelCount = 2;
    batch._channelSamples.resize(2);
    for (int c = 0; c < 2; ++c)
        for (const auto i : indices) {
            sensor::Sample s;
            s._channelIndex = c;
            s._sampleIndex = i;
            s._absTimeStampInSec = kStart + double(i) / kRate;
            s._data = double(i);
            batch._channelSamples[std::size_t(c)].push_back(s);
        }
    return batch;
}

struct Passed {
    std::vector<std::int64_t> indices;  // of channel 0, in the order handed on
    std::vector<std::int64_t> lost;
    std::size_t largest = 0;
};

TEST(SkippedSamplesTest, EverySkippedIndexIsALostSampleInItsPlace) {
    struct Case {
        std::string name;
        std::vector<std::vector<std::int64_t>> batches;
        std::vector<std::int64_t> lost;  // the indices stood in for
    };
    std::vector<std::int64_t> long_skip(10000);
    for (std::size_t i = 0; i < long_skip.size(); ++i) long_skip[i] = std::int64_t(i) + 2;
    const std::vector<Case> cases = {
        {"none", {{0, 1, 2}, {3, 4}}, {}},
        {"at a batch's start", {{0, 1}, {4, 5}}, {2, 3}},
        {"within a batch", {{0, 1, 4, 5, 7}}, {2, 3, 6}},
        {"longer than a batch of placeholders", {{0, 1}, {10002}}, long_skip},
        {"a new stream", {{0, 1, 2}, {0, 1}}, {}},
    };
    for (const Case& c : cases) {
        SkippedSamples skipped;
        Passed passed;
        for (const auto& indices : c.batches) {
            skipped.pass(batch_of(indices), [&](const sensor::SignalBatch& b) {
                passed.largest = std::max(passed.largest, b._channelSamples[0].size());
                ASSERT_EQ(b._channelSamples[1].size(), b._channelSamples[0].size()) << c.name;
                for (std::size_t r = 0; r < b._channelSamples[0].size(); ++r) {
                    const sensor::Sample& s = b._channelSamples[0][r];
                    const sensor::Sample& other = b._channelSamples[1][r];
                    EXPECT_EQ(other._sampleIndex, s._sampleIndex) << c.name;
                    EXPECT_EQ(other._isLost, s._isLost) << c.name;
                    EXPECT_EQ(other._channelIndex, 1) << c.name;
                    EXPECT_NEAR(s._absTimeStampInSec, kStart + double(s._sampleIndex) / kRate, 1e-6) << c.name;
                    passed.indices.push_back(s._sampleIndex);
                    if (s._isLost) passed.lost.push_back(s._sampleIndex);
                    else EXPECT_EQ(s._data, double(s._sampleIndex)) << c.name;
                }
            });
        }
        std::vector<std::int64_t> expected;
        for (const auto& indices : c.batches) expected.insert(expected.end(), indices.begin(), indices.end());
        expected.insert(expected.end(), c.lost.begin(), c.lost.end());
        std::sort(expected.begin(), expected.end());
        if (c.name != "a new stream") {
            // Handed on in stream order, nothing twice, nothing left out.
            EXPECT_EQ(passed.indices, expected) << c.name;
        }
        EXPECT_EQ(passed.lost, c.lost) << c.name;
        // A long gap goes in batches that take little memory.
        EXPECT_LE(passed.largest, 4096u) << c.name;
    }
}

}  // namespace
