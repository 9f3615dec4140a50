// The plan of a BDF+/EDF+ recording: which stretches without data are filled, and when a kind
// is silent, from the whole capture whatever order they came in.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sensor/capture/capture_formats/recording_plan.h"

namespace {

using sensor::capture_formats::RecordingPlan;

// The stretches of every file of an export are filled shortest first from what the first fill
// leaves, wherever they lie: a long one met first takes nothing the shorter ones after it need.
TEST(RecordingPlanTest, TheShortestStretchesOfTheExportAreFilledFirst) {
    std::vector<RecordingPlan> plans(2);
    for (const double values : {50.0, 10.0, 30.0}) plans[0].stretch_met(values);
    plans[1].stretch_met(20.0);
    plans[1].stretch_met(1e300);
    RecordingPlan::decide(plans, 40.0, 105.0);  // 65 left: 10, 20 and 30
    EXPECT_FALSE(plans[0].fills_stretch(0));
    EXPECT_TRUE(plans[0].fills_stretch(1));
    EXPECT_TRUE(plans[0].fills_stretch(2));
    EXPECT_TRUE(plans[1].fills_stretch(0));
    EXPECT_FALSE(plans[1].fills_stretch(1));
    EXPECT_FALSE(plans[0].fills_stretch(3));  // no such stretch
    // What comes first past the allowance leaves none.
    RecordingPlan::decide(plans, 200.0, 105.0);
    EXPECT_FALSE(plans[0].fills_stretch(1));
}

// A kind is silent where more than a second passes between its batches, before its first and
// after its last; not between batches close together, nor after a time that is no number.
TEST(RecordingPlanTest, AKindIsSilentBetweenBatchesFarApartAndAfterItsLast) {
    const auto eeg = sensor::SignalKind::NTF_EEG, acc = sensor::SignalKind::NTF_ACC;
    RecordingPlan plan;
    plan.batch_placed(eeg, 10.0, 10.5);
    plan.batch_placed(acc, 10.2, 10.2);
    plan.batch_placed(eeg, 10.6, 11.0);
    plan.batch_placed(eeg, 40.0, 40.5);
    plan.batch_placed(eeg, std::nan(""), std::nan(""));
    EXPECT_EQ(plan.silence_ends_s(eeg, 0), 10.0);
    EXPECT_EQ(plan.silence_ends_s(eeg, 1), RecordingPlan::kSpeaksSoon);
    EXPECT_EQ(plan.silence_ends_s(eeg, 2), 40.0);
    EXPECT_TRUE(std::isnan(plan.silence_ends_s(eeg, 3)));
    EXPECT_TRUE(std::isinf(plan.silence_ends_s(eeg, 4)));
    EXPECT_TRUE(std::isinf(plan.silence_ends_s(acc, 1)));
    EXPECT_TRUE(std::isinf(plan.silence_ends_s(sensor::SignalKind::NTF_ECG, 0)));  // never speaks
}

}  // namespace
