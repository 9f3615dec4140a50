// The demo's per-second figures: real samples counted per device and kind, lost samples
// counted as the decoder delivers them, an interval emptied by taking it while the totals
// keep going.
#include <gtest/gtest.h>

#include "tools/kelvana/kind_names.h"
#include "tools/kelvana/stream_tally.h"

namespace {

using kelvana::StreamTally;

// `lost` placeholder rows after `real` ones, numbered in the stream from `first`;
// `decoder_lost` the decoder's running lost-package count.
sensor::SignalBatch batch(sensor::SignalKind kind, int real, int lost, int channels = 2, int32_t decoder_lost = 0,
                          int64_t first = 0) {
    sensor::SignalBatch b;
    b._signalKind = kind;
    b._lostPackageCount = decoder_lost;
    b._channelSamples.resize(static_cast<size_t>(channels));
    for (auto& ch : b._channelSamples) {
        for (int i = 0; i < real + lost; ++i) {
            sensor::Sample s;
            s._isLost = i >= real;
            s._sampleIndex = first + i;
            ch.push_back(s);
        }
    }
    return b;
}

TEST(StreamTally, CountsRowsOfEachKindAndTheirLostSamples) {
    StreamTally tally;
    tally.add_device("silent");
    tally.add("A", batch(sensor::SignalKind::NTF_EEG, 20, 5, 2, 1));
    tally.add("B", batch(sensor::SignalKind::NTF_EMG, 10, 0, 8));
    tally.add("A", batch(sensor::SignalKind::NTF_ECG, 7, 0, 1));
    tally.add("A", batch(sensor::SignalKind::NTF_EEG, 30, 0, 2, 1, 25));  // no new loss
    tally.add("A", batch(sensor::SignalKind::NTF_GEST, 0, 0, 0));     // no channels: nothing to count

    const auto first = tally.take_interval(std::chrono::milliseconds(500));
    ASSERT_EQ(first.size(), 3u);
    EXPECT_TRUE(first[0].rows.empty());
    ASSERT_EQ(first[1].rows.size(), 3u);
    const auto& eeg = first[1].rows[1];
    EXPECT_EQ(eeg.kind, "EEG");
    EXPECT_EQ(eeg.delivered, 50u);
    EXPECT_EQ(eeg.lost, 5u);
    EXPECT_DOUBLE_EQ(eeg.rate, 100.0);
    EXPECT_EQ(first[2].rows[0].delivered, 10u);

    // The next interval starts empty; the totals keep everything.
    tally.add("B", batch(sensor::SignalKind::NTF_EMG, 4, 1, 8, 0, 10));
    const auto second = tally.take_interval(std::chrono::seconds(1));
    EXPECT_EQ(second[1].rows[1].delivered, 0u);
    EXPECT_EQ(second[2].rows[0].delivered, 4u);
    const auto totals = tally.totals(std::chrono::seconds(2));
    EXPECT_EQ(totals[1].rows[1].delivered, 50u);
    EXPECT_EQ(totals[2].rows[0].delivered, 14u);
    EXPECT_DOUBLE_EQ(totals[2].rows[0].rate, 7.0);

}

// The table starts once every kind has delivered: the samples delivered before it are
// counted again from zero, so each rate covers its own time, but what was lost before it
// (the stream's first packages) shows in its first line and in the totals, as in the capture.
TEST(StreamTally, LossesBeforeTheTableStartsShowInItsFirstLineAndTotals) {
    StreamTally tally;
    tally.add_device("A");
    tally.add("A", batch(sensor::SignalKind::NTF_EEG, 10, 10, 2, 1, 0));  // a package lost at once
    tally.add("A", batch(sensor::SignalKind::NTF_EEG, 10, 0, 2, 1, 30));  // and one no placeholder stood for
    tally.restart_delivered();  // the wait for every kind's first data
    EXPECT_FALSE(tally.every_kind_delivered({"A"})) << "what came before the wait is no data of it";
    tally.add("A", batch(sensor::SignalKind::NTF_EEG, 20, 0, 2, 1, 40));
    EXPECT_TRUE(tally.every_kind_delivered({"A"}));
    tally.restart_delivered();  // the table's first second starts
    tally.add("A", batch(sensor::SignalKind::NTF_EEG, 250, 10, 2, 2, 60));

    const auto first = tally.take_interval(std::chrono::seconds(1))[0].rows[0];
    EXPECT_EQ(first.delivered, 250u);
    EXPECT_DOUBLE_EQ(first.rate, 250.0);
    EXPECT_EQ(first.lost, 30u);
    tally.add("A", batch(sensor::SignalKind::NTF_EEG, 250, 0, 2, 2, 320));
    EXPECT_EQ(tally.take_interval(std::chrono::seconds(1))[0].rows[0].lost, 0u);
    const auto total = tally.totals(std::chrono::seconds(2))[0].rows[0];
    EXPECT_EQ(total.delivered, 500u);
    EXPECT_EQ(total.lost, 30u);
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

// "lost" counts samples per channel, as delivered batches carry them (the package size is
// not among what a delivered batch says, so the decoder's package count cannot be turned
// into samples): the placeholders the decoder inserts for lost packages, the samples an
// index jump skips where it inserted fewer (a jump too long to fill, a capped fill), and
// those that fit in the time a lost link was down, which the first batch of the restored
// stream says. A stream that starts again at index 0 loses nothing by that.
TEST(StreamTally, LostSamplesArePlaceholdersSkippedIndicesAndTheGapsOfRestoredLinks) {
    struct Step {
        int placeholders;
        int32_t decoder_lost;  // running package count, as delivered
        int64_t first_index;
        int64_t gap_samples;
        uint64_t lost;  // in the interval taken after this batch
    };
    // Each batch holds 5 real samples, then its placeholders; a package is 10 samples.
    const Step steps[] = {
        {0, 0, 0, 0, 0},
        {10, 1, 5, 0, 10},    // one package lost: its 10 samples stand in as placeholders
        {0, 1, 20, 0, 0},
        {0, 40, 415, 0, 390}, // a jump past what the decoder fills: no placeholders, yet lost
        {20, 43, 420, 0, 20}, // a capped fill: 20 placeholders for 3 packages, the index
        {0, 43, 455, 0, 10},  //   skips the other 10
        {0, 0, 0, 137, 137},  // a restored stream: indices start again, its gap is counted
        {0, 0, 5, 0, 0},
        {0, 0, 0, 0, 0},      // a new stream start without a gap: nothing lost
    };
    StreamTally tally;
    for (const auto& s : steps) {
        auto b = batch(sensor::SignalKind::NTF_EEG, 5, s.placeholders, 2, s.decoder_lost, s.first_index);
        b._gapSampleCount = s.gap_samples;
        tally.add("A", b);
        const auto row = tally.take_interval(std::chrono::seconds(1))[0].rows[0];
        EXPECT_EQ(row.lost, s.lost) << "batch from index " << s.first_index;
        EXPECT_EQ(row.delivered, 5u) << "batch from index " << s.first_index;
    }
    EXPECT_EQ(tally.totals(std::chrono::seconds(1))[0].rows[0].lost, 567u);
}

// The aligned start's spread is said from the first-packet delay each device's first batch
// carries; a later stream (a restored link) does not change it.
TEST(StreamTally, TheAlignedStartsSpreadComesFromTheFirstBatches) {
    StreamTally tally;
    tally.add_device("C");
    for (const auto& [device, delay] : std::vector<std::pair<std::string, int64_t>>{{"A", 0}, {"A", 31}, {"B", 34}, {"A", 90}}) {
        auto b = batch(sensor::SignalKind::NTF_EEG, 1, 0, 1);
        b._delay = delay;  // 0: no first packet measured yet
        tally.add(device, b);
    }
    EXPECT_EQ(tally.first_packet_delay("A"), 31);
    EXPECT_EQ(tally.first_packet_delay("B"), 34);
    EXPECT_EQ(tally.first_packet_delay("C"), std::nullopt);
    tally.restart_delivered();
    EXPECT_EQ(tally.first_packet_delay("A"), 31) << "counting again is not a new start";

    using Delays = std::vector<std::pair<std::string, std::optional<int64_t>>>;
    EXPECT_EQ(kelvana::aligned_start_spread(Delays{{"A", 31}, {"B", 34}, {"D", 29}}),
              "aligned start: first packets spread 5 ms (first-packet delays: A 31 ms, B 34 ms, D 29 ms)\n");
    EXPECT_EQ(kelvana::aligned_start_spread(Delays{{"A", 31}, {"C", std::nullopt}}),
              "aligned start: first packets spread unknown (first-packet delays: A 31 ms, C ?)\n");
    EXPECT_EQ(kelvana::aligned_start_spread(Delays{{"A", 31}}), "") << "one device has nothing to align with";
}

// One name for motion across the tool: the kit's own kind "IMU", and the parts a device
// reports on their own as its parts, in one form (the exported channels' "EUL", never
// "EULER_DATA" beside "ACC"); the other kinds without their "NTF_".
TEST(KindLabel, MotionIsOneKindWithItsParts) {
    using sensor::SignalKind;
    const std::pair<SignalKind, const char*> cases[] = {
        {SignalKind::NTF_IMU, "IMU"},          {SignalKind::NTF_ACC, "IMU (ACC)"},
        {SignalKind::NTF_GYRO, "IMU (GYRO)"},  {SignalKind::NTF_QUATERNION, "IMU (QUAT)"},
        {SignalKind::NTF_EULER_DATA, "IMU (EUL)"},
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
