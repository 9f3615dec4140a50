// The demo's per-second figures: real samples and lost placeholders counted apart,
// per device and kind, an interval emptied by taking it while the totals keep going.
#include <gtest/gtest.h>

#include "tools/kelvana/stream_tally.h"

namespace {

using kelvana::StreamTally;

sensor::SignalBatch batch(sensor::SignalKind kind, int real, int lost, int channels = 2) {
    sensor::SignalBatch b;
    b._signalKind = kind;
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

TEST(StreamTally, CountsRowsOfEachKindApartFromLostPlaceholders) {
    StreamTally tally;
    tally.add("A", batch(sensor::SignalKind::NTF_EEG, 20, 5));
    tally.add("B", batch(sensor::SignalKind::NTF_EMG, 10, 0, 8));
    tally.add("A", batch(sensor::SignalKind::NTF_ECG, 7, 0, 1));
    tally.add("A", batch(sensor::SignalKind::NTF_EEG, 30, 0));
    tally.add("A", batch(sensor::SignalKind::NTF_GEST, 0, 0, 0));  // no channels: nothing to count

    const auto first = tally.take_interval(std::chrono::milliseconds(500));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(kelvana::format_device_rows(first[0]),
              "A  EEG delivered 50 lost 5 rate 100.0/s | ECG delivered 7 lost 0 rate 14.0/s | "
              "GEST delivered 0 lost 0 rate 0.0/s");
    EXPECT_EQ(kelvana::format_device_rows(first[1]), "B  EMG delivered 10 lost 0 rate 20.0/s");

    // The next interval starts empty; the totals keep everything.
    tally.add("B", batch(sensor::SignalKind::NTF_EMG, 4, 1, 8));
    const auto second = tally.take_interval(std::chrono::seconds(1));
    EXPECT_EQ(second[0].rows[0].delivered, 0u);
    EXPECT_EQ(second[1].rows[0].delivered, 4u);
    EXPECT_EQ(second[1].rows[0].lost, 1u);
    const auto totals = tally.totals(std::chrono::seconds(2));
    EXPECT_EQ(totals[0].rows[0].delivered, 50u);
    EXPECT_EQ(totals[1].rows[0].delivered, 14u);
    EXPECT_DOUBLE_EQ(totals[1].rows[0].rate, 7.0);

    tally.reset();
    EXPECT_EQ(tally.totals(std::chrono::seconds(1))[0].rows[0].delivered, 0u);
}

}  // namespace
