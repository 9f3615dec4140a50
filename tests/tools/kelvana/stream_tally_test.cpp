// The demo's per-second figures: real samples counted per device and kind, lost packages
// taken from the decoder's running count, an interval emptied by taking it while the
// totals keep going.
#include <gtest/gtest.h>

#include "tools/kelvana/kind_names.h"
#include "tools/kelvana/stream_tally.h"

namespace {

using kelvana::StreamTally;

// `lost` placeholder rows; `decoder_lost` the decoder's running lost-package count.
sensor::SignalBatch batch(sensor::SignalKind kind, int real, int lost, int channels = 2, int32_t decoder_lost = 0) {
    sensor::SignalBatch b;
    b._signalKind = kind;
    b._lostPackageCount = decoder_lost;
    b._channelSamples.resize(static_cast<size_t>(channels));
    for (auto& ch : b._channelSamples) {
        for (int i = 0; i < real + lost; ++i) {
            sensor::Sample s;
            s._isLost = i >= real;
            ch.push_back(s);
        }
    }
    return b;
}

TEST(StreamTally, CountsRowsOfEachKindAndTheDecodersLostPackages) {
    StreamTally tally;
    tally.add_device("silent");
    tally.add("A", batch(sensor::SignalKind::NTF_EEG, 20, 5, 2, 1));
    tally.add("B", batch(sensor::SignalKind::NTF_EMG, 10, 0, 8));
    tally.add("A", batch(sensor::SignalKind::NTF_ECG, 7, 0, 1));
    tally.add("A", batch(sensor::SignalKind::NTF_EEG, 30, 0, 2, 1));  // no new loss
    tally.add("A", batch(sensor::SignalKind::NTF_GEST, 0, 0, 0));     // no channels: nothing to count

    const auto first = tally.take_interval(std::chrono::milliseconds(500));
    ASSERT_EQ(first.size(), 3u);
    EXPECT_TRUE(first[0].rows.empty());
    ASSERT_EQ(first[1].rows.size(), 3u);
    const auto& eeg = first[1].rows[1];
    EXPECT_EQ(eeg.kind, "EEG");
    EXPECT_EQ(eeg.delivered, 50u);
    EXPECT_EQ(eeg.lost, 1u);
    EXPECT_DOUBLE_EQ(eeg.rate, 100.0);
    EXPECT_EQ(first[2].rows[0].delivered, 10u);

    // The next interval starts empty; the totals keep everything.
    tally.add("B", batch(sensor::SignalKind::NTF_EMG, 4, 1, 8));
    const auto second = tally.take_interval(std::chrono::seconds(1));
    EXPECT_EQ(second[1].rows[1].delivered, 0u);
    EXPECT_EQ(second[2].rows[0].delivered, 4u);
    const auto totals = tally.totals(std::chrono::seconds(2));
    EXPECT_EQ(totals[1].rows[1].delivered, 50u);
    EXPECT_EQ(totals[2].rows[0].delivered, 14u);
    EXPECT_DOUBLE_EQ(totals[2].rows[0].rate, 7.0);

    tally.reset();
    EXPECT_EQ(tally.totals(std::chrono::seconds(1))[1].rows[1].delivered, 0u);
}

// The columns keep one order whatever arrives first, kinds announced before any data show
// at their configured rate, and a kind without one takes the rate its batches carry.
TEST(StreamTally, KindsKeepOneOrderAndShowTheirConfiguredRate) {
    StreamTally tally;
    tally.add_kind("A", sensor::SignalKind::NTF_EEG, 250);
    tally.add_kind("A", sensor::SignalKind::NTF_GEST, 0);
    auto imu = batch(sensor::SignalKind::NTF_IMU, 5, 0, 6);
    imu._sampleRate = 50;
    tally.add("A", imu);
    auto gest = batch(sensor::SignalKind::NTF_GEST, 1, 0, 1);
    gest._sampleRate = 15.625;
    tally.add("A", gest);

    const auto rows = tally.take_interval(std::chrono::seconds(1))[0].rows;
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<std::pair<std::string, double>> expected = {{"GEST", 15.625}, {"EEG", 250}, {"IMU", 50}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(rows[i].kind, expected[i].first);
        EXPECT_DOUBLE_EQ(rows[i].configured, expected[i].second) << rows[i].kind;
    }
    EXPECT_EQ(rows[1].delivered, 0u);  // announced, nothing arrived

    const std::string lines = kelvana::table_rows("[  1s]", {"A", rows}, 6);
    EXPECT_EQ(lines,
              "[  1s]  A      GEST                   15.6 Hz        1       1.0      0\n"
              "[  1s]  A      EEG                   250.0 Hz        0       0.0      0\n"
              "[  1s]  A      IMU                    50.0 Hz        5       5.0      0\n");
    EXPECT_NE(kelvana::table_header(6).find("samples per channel"), std::string::npos);
}

// "lost" counts samples: those of the packages the decoder counted as lost (not the
// placeholders it happened to insert: a jump too long to fill, or a fill it capped, inserts
// fewer rows than packages were lost), and those that fit in the time a lost link was down,
// which the first batch of the restored stream says.
TEST(StreamTally, LostSamplesFollowTheDecodersRunningCountAndTheGapsOfRestoredLinks) {
    constexpr int32_t kPackage = 10;  // samples per package
    struct Step {
        int placeholders;
        int32_t decoder_lost;
        int64_t gap_samples;
        uint64_t lost;  // in the interval taken after this batch
    };
    const Step steps[] = {
        {0, 0, 0, 0},
        {10, 1, 0, 10},
        {0, 40, 0, 390},  // a jump past what the decoder fills: no placeholders, yet lost
        {0, 40, 0, 0},    // the count repeats on every later batch
        {0, 0, 137, 137}, // a restored stream: its count starts again, its gap is counted
        {0, 2, 0, 20},
    };
    StreamTally tally;
    for (const auto& s : steps) {
        auto b = batch(sensor::SignalKind::NTF_EEG, 5, s.placeholders, 1, s.decoder_lost);
        b._packageSampleCount = kPackage;
        b._gapSampleCount = s.gap_samples;
        tally.add("A", b);
        const auto row = tally.take_interval(std::chrono::seconds(1))[0].rows[0];
        EXPECT_EQ(row.lost, s.lost) << s.decoder_lost << " " << s.gap_samples;
        EXPECT_EQ(row.delivered, 5u);
    }
    EXPECT_EQ(tally.totals(std::chrono::seconds(1))[0].rows[0].lost, 557u);
}

// One name for motion across the tool: the kit's own kind "IMU", and the parts a device
// reports on their own as its parts; the other kinds without their "NTF_".
TEST(KindLabel, MotionIsOneKindWithItsParts) {
    using sensor::SignalKind;
    const std::pair<SignalKind, const char*> cases[] = {
        {SignalKind::NTF_IMU, "IMU"},          {SignalKind::NTF_ACC, "IMU (ACC)"},
        {SignalKind::NTF_GYRO, "IMU (GYRO)"},  {SignalKind::NTF_QUATERNION, "IMU (QUATERNION)"},
        {SignalKind::NTF_EEG, "EEG"},          {SignalKind::NTF_MAG_ANGLE_DATA, "MAG_ANGLE_DATA"},
    };
    for (const auto& [kind, label] : cases) {
        EXPECT_EQ(kelvana::kind_label(kind), label);
        EXPECT_LE(kelvana::kind_label(kind).size(), kelvana::kKindLabelWidth) << label;
    }
    EXPECT_EQ(kelvana::kind_label(2), "IMU (GYRO)") << "as a capture records it";
    EXPECT_EQ(kelvana::kind_label(99), "KIND_99");
}

}  // namespace
