// Placeholders for the samples a stream's indices skip, where the skip falls, as far as the
// conversion's fill budget grants them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sensor/capture/capture_formats/fill_bound.h"
#include "sensor/capture/capture_formats/lost_placeholders.h"

namespace {

using sensor::capture_formats::SkippedSamples;

constexpr double kRate = 100.0;
constexpr double kStart = 1700000000.0;

// A batch of two EEG channels holding samples of these indices, each at its time in the stream;
// those of `lost` are the decoder's placeholders.
sensor::SignalBatch batch_of(const std::vector<std::int64_t>& indices, const std::vector<std::int64_t>& lost = {}) {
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
            s._isLost = std::find(lost.begin(), lost.end(), i) != lost.end();
            s._data = s._isLost ? 0.0 : double(i);
            batch._channelSamples[std::size_t(c)].push_back(s);
        }
    return batch;
}

std::vector<std::int64_t> range(std::int64_t first, std::int64_t end) {
    std::vector<std::int64_t> out;
    for (auto i = first; i < end; ++i) out.push_back(i);
    return out;
}

struct Passed {
    std::vector<std::int64_t> indices;  // of channel 0, in the order handed on
    std::vector<std::int64_t> lost;
    std::size_t largest = 0;
};

// Every skipped index is stood in for where it falls, and every placeholder handed on, as far as
// the fill budget grants: all of a gap or, past the export's values, its first sample alone,
// which marks it. However short the time between the batches, a skip is that many lost samples
// (their indices are their times). Batches of indices, their placeholders given as ranges.
TEST(SkippedSamplesTest, EverySkippedIndexIsALostSampleInItsPlaceAsFarAsTheBudgetGrants) {
    struct Batch {
        std::vector<std::int64_t> indices;
        std::vector<std::int64_t> lost = {};
    };
    struct Case {
        std::string name;
        std::vector<Batch> batches;
        std::vector<std::int64_t> lost;  // the indices handed on as lost
        std::string note = "";           // the budget's, if any
        double allowance = sensor::capture_formats::FILL_ALLOWANCE_VALUES;
    };
    const std::vector<Case> cases = {
        {"none", {{{0, 1, 2}}, {{3, 4}}}, {}},
        {"at a batch's start", {{{0, 1}}, {{4, 5}}}, {2, 3}},
        {"within a batch", {{{0, 1, 4, 5, 7}}}, {2, 3, 6}},
        {"longer than a batch of placeholders", {{{0, 1}}, {{10002}}}, range(2, 10002)},
        {"a new stream", {{{0, 1, 2}}, {{0, 1}}}, {}},
        {"the decoder's placeholders", {{{0, 1, 2, 3, 4}, {2, 3}}}, {2, 3}},
        {"the decoder's placeholders of a long gap", {{{0, 1}}, {range(2, 1003), range(2, 1002)}}, range(2, 1002)},
        {"past the values the export fills",
         {{{0, 1}}, {{1000002}}},
         {2},
         "EEG: 999999 lost samples in 1 gap were not filled in, past the 1000000 values this export fills for what "
         "the capture holds; one lost row marks each such gap, at its first sample",
         1e6},
        {"within them, and a gap past what is left of them",
         {{{0, 1}}, {{500002, 500003}}, {{1000004}}},
         [] {
             auto lost = range(2, 500002);
             lost.push_back(500004);
             return lost;
         }(),
         "EEG: 499999 lost samples in 1 gap were not filled in, past the 1000000 values this export fills for what "
         "the capture holds; one lost row marks each such gap, at its first sample",
         1e6},
    };
    for (const Case& c : cases) {
        sensor::capture_formats::FillBudget budget(c.allowance);
        budget.charge_per_sample(sensor::SignalKind::NTF_EEG, 2.0);
        SkippedSamples skipped(budget);
        Passed passed;
        std::vector<std::int64_t> real;
        for (const auto& batch : c.batches) {
            for (const auto i : batch.indices)
                if (std::find(batch.lost.begin(), batch.lost.end(), i) == batch.lost.end()) real.push_back(i);
            skipped.pass(batch_of(batch.indices, batch.lost), [&](const sensor::SignalBatch& b) {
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
        std::vector<std::int64_t> expected = real;
        expected.insert(expected.end(), c.lost.begin(), c.lost.end());
        std::sort(expected.begin(), expected.end());
        if (c.name != "a new stream") {
            // Handed on in stream order, nothing twice, no real sample left out.
            EXPECT_EQ(passed.indices, expected) << c.name;
        }
        EXPECT_EQ(passed.lost, c.lost) << c.name;
        // A long gap goes in batches that take little memory.
        EXPECT_LE(passed.largest, 4096u) << c.name;
        EXPECT_EQ(budget.notes(), c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note}) << c.name;
    }
}

}  // namespace
