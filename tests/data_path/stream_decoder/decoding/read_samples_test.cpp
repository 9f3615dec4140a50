// Sample unpacking into a slot: numbering, timestamps, channel masks, impedance
// lookup, lost placeholders and refusals.
#include <gtest/gtest.h>

#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "tests/data_path/stream_decoder/decoding/datapath_fixture.h"

namespace sensor::test {
namespace {

class ReadSamplesTest : public DataPathTest {};

TEST_F(ReadSamplesTest, RowsChannelsNumberingAndTimes) {
    const double start = 1'700'000'000.25;
    ctx._stream_start_ts_sec.store(start);
    ctx._stream_first_delay_ms.store(40);
    SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.bits = 16, .is_signed = true, .channels = 3, .mask = 0b101,
                                                            .package_samples = 2, .K = 0.5, .rate = 250.0});
    slot._lastPackageCounter = 4;
    // Two rows of channels 0 and 2, 2 gap bytes after each row.
    const Bytes data{0xEE, 0x01, 0x00, 0xFF, 0xFF, 0xAA, 0xAA, 0x02, 0x00, 0x03, 0x00, 0xBB, 0xBB};
    // Offset 1 skips 0xEE. Row one reads bytes 1-4 as 1 and -1, steps over 0xAA 0xAA, and row two
    // reads bytes 7-10 as 2 and 3. If the gap were ignored, the 0xAA bytes would turn up as
    // channel 0's second value.
    ctx.readSamples(data, slot, 1, 2, 0);
    ASSERT_EQ(slot._channelSamples.size(), 3u);
    // A channel missing from the mask still has a list, so a list's position is the channel number
    // and the second value in each row lands in list 2, not list 1.
    EXPECT_TRUE(slot._channelSamples[1].empty());
    EXPECT_EQ(channel_text(slot, 0), "1 2");
    EXPECT_EQ(channel_text(slot, 2), "-1 3");
    const Sample& s = slot._channelSamples[2][1];
    EXPECT_EQ(s._channelIndex, 2);
    EXPECT_EQ(s._sampleIndex, 9);  // counter 4 x 2 samples per package, second row
    // The raw value 3 times K of 0.5, while the text compared above shows the unscaled raw values.
    EXPECT_DOUBLE_EQ(s._data, 1.5);
    // The 40 ms first delay shifts the whole time line, then the sample index over the rate adds 9
    // / 250 = 0.036 s, which puts this sample 0.076 s after the start.
    EXPECT_DOUBLE_EQ(s._absTimeStampInSec, start + 0.04 + 9 / 250.0);
    EXPECT_FALSE(s._isLost);
}

TEST_F(ReadSamplesTest, LostPlaceholdersKeepTheirPlace) {
    SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.channels = 2, .mask = 0b11, .package_samples = 10});
    slot._lastPackageCounter = 3;
    // The last argument counts placeholder samples per channel, not packages: 3 gives three
    // entries in each list although a package holds 10. No bytes are needed for them.
    ctx.readSamples({}, slot, 0, 0, 3);
    for (size_t c = 0; c < 2; ++c) {
        ASSERT_EQ(slot._channelSamples[c].size(), 3u);
        for (int i = 0; i < 3; ++i) {
            const Sample& s = slot._channelSamples[c][static_cast<size_t>(i)];
            EXPECT_TRUE(s._isLost);
            // Placeholders take the numbers real samples would have had, from counter 3 x 10
            // samples per package, so 30, 31 and 32.
            EXPECT_EQ(s._sampleIndex, 30 + i);
            EXPECT_EQ(s._rawData, 0);
            EXPECT_EQ(s._data, 0.0);
        }
    }
}

TEST_F(ReadSamplesTest, ImpedanceOfTheChannelAndTheEcgRule) {
    ctx.impedanceData = {10, 11, 12, 13, 14, 15, 16, 17, 18};
    ctx.saturationData = {1, 1, 1, 1, 1, 1, 1, 1, 2};
    configure(SIGNAL_KIND_EEG, SlotSpec{.channels = 8, .mask = 0xFF});
    SignalBatch& ecg = configure(SIGNAL_KIND_ECG, SlotSpec{.kind = SignalKind::NTF_ECG, .channels = 2, .mask = 0b11});
    ctx.readSamples(Bytes{0x00, 0x01, 0x02}, ecg, 1, 0, 0);
    // Both ECG channels take the ninth entry, 18, instead of entries 0 and 1, which would give 10
    // and 11.
    EXPECT_EQ(ecg._channelSamples[0][0]._impedance, 18);
    EXPECT_EQ(ecg._channelSamples[1][0]._impedance, 18);
    EXPECT_EQ(ecg._channelSamples[1][0]._saturation, 2);
    // With eight entries left the one ECG uses is gone, and the lookup must give 0 instead of
    // reading past the vector.
    ctx.impedanceData.pop_back();
    ctx.saturationData.pop_back();
    ctx.readSamples(Bytes{0x00, 0x01, 0x02}, ecg, 1, 0, 0);
    // Reads append to the slot, so the second call's sample is at position 1, behind the one from
    // the first call.
    EXPECT_EQ(ecg._channelSamples[0][1]._impedance, 0.0);

    SignalBatch& acc = configure(SIGNAL_KIND_ACC, SlotSpec{.kind = SignalKind::NTF_ACC, .channels = 3, .mask = 0b111});
    ctx.readSamples(Bytes{1, 2, 3}, acc, 0, 0, 0);
    // Kinds other than ECG index by channel: accelerometer channel 2 gets entry 2, which is 12.
    EXPECT_EQ(acc._channelSamples[2][0]._impedance, 12);
}

TEST_F(ReadSamplesTest, RefusesBadOffsetsAndNeverOverReads) {
    SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.bits = 24, .channels = 2, .mask = 0b11, .package_samples = 2});
    const Bytes data(9, 0x80);
    try {
        ctx.readSamples(data, slot, 10, 0, 0);
        FAIL() << "offset past the end accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid data or offset for data type NTF_EEG");
    }
    // The offset is checked before the slot is touched, so a refused call does not even create the
    // channel lists.
    EXPECT_TRUE(slot._channelSamples.empty());
    // A kind with no name must still give a usable message, with the number in place of the name.
    slot._signalKind = static_cast<SignalKind>(99);
    // The inner handler checks the text and rethrows, because EXPECT_THROW sees the exception's
    // type but not its message.
    EXPECT_THROW(
        try { ctx.readSamples(data, slot, -1, 0, 0); } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid data or offset for data type 99");
            throw;
        },
        std::invalid_argument);
    // 9 bytes hold one row of two 24-bit values and half of the next: the rows read
    // before the end stay, the value that would pass the end is refused.
    EXPECT_THROW(ctx.readSamples(data, slot, 0, 0, 0), std::out_of_range);
    // Channel 0 took bytes 0-2 and 6-8, channel 1 only bytes 3-5, since its second value would
    // need bytes 9-11.
    EXPECT_EQ(slot._channelSamples[0].size(), 2u);
    EXPECT_EQ(slot._channelSamples[1].size(), 1u);
    // Offset equal to the length passes the check; with nothing to read that is fine.
    slot._channelMask = 0;
    EXPECT_NO_THROW(ctx.readSamples(data, slot, 9, 0, 0));
}

TEST_F(ReadSamplesTest, AChannelWithoutAListFailsInTheFirstRowAfterTheChannelsBeforeIt) {
    SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.bits = 8, .channels = 3, .mask = 0b111, .package_samples = 2});
    slot._channelSamples.resize(2);  // lists for two of the three channels
    // Six bytes cover both rows, so the exception comes from the missing third list and not from
    // the data running out. Lists already in the slot are not extended to the channel count.
    EXPECT_THROW(ctx.readSamples(Bytes{1, 2, 3, 4, 5, 6}, slot, 0, 0, 0), std::out_of_range);
    EXPECT_EQ(channel_text(slot, 0), "1");
    EXPECT_EQ(channel_text(slot, 1), "2");
}

TEST_F(ReadSamplesTest, UnknownCodeYieldsZerosAndConsumesOnlyGaps) {
    SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.bits = 20, .channels = 2, .mask = 0b11, .package_samples = 5});
    // Code 20 has no width, so a row moves on by its 4 gap bytes alone: rows start at 0, 4, 8, 12
    // and 16, and the 0xFF bytes never show up as values.
    ctx.readSamples(Bytes(16, 0xFF), slot, 0, 4, 0);
    EXPECT_EQ(channel_text(slot, 0), "0 0 0 0 0");
    EXPECT_EQ(channel_text(slot, 1), "0 0 0 0 0");
    // The gaps may carry the position past a short package: nothing is read there.
    slot._channelSamples.clear();
    ctx.readSamples(Bytes(2, 0xFF), slot, 0, 4, 0);
    EXPECT_EQ(channel_text(slot, 0), "0 0 0 0 0");
    EXPECT_EQ(channel_text(slot, 1), "0 0 0 0 0");
}

TEST_F(ReadSamplesTest, NoPresentChannelReturnsAtOnceWhateverTheRowCount) {
    // Mask bit 2 lies beyond the two channels, so none is present. Looping over INT32_MAX rows or
    // placeholders just to add nothing would stall the test.
    SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.channels = 2, .mask = 0b100, .package_samples = INT32_MAX});
    ctx.readSamples(Bytes(3, 0x00), slot, 3, 0, 0);
    ctx.readSamples(Bytes{}, slot, 0, 0, INT32_MAX);
    // The lists are still created for the configured channels, only left empty.
    ASSERT_EQ(slot._channelSamples.size(), 2u);
    EXPECT_TRUE(slot._channelSamples[0].empty());
    EXPECT_TRUE(slot._channelSamples[1].empty());
}

TEST_F(ReadSamplesTest, ChannelMaskBeyond64ChannelsIsDefined) {
    // The mask has 64 bits, and shifting a 64-bit value by 64 or more is undefined in C++, so
    // channels 64 to 69 have to count as absent without such a shift.
    SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.channels = 70, .mask = ~uint64_t{0}});
    // Exactly one byte for each of channels 0 to 63; reading a 65th channel would run past the end
    // and throw.
    Bytes data(64, 0x01);
    ctx.readSamples(data, slot, 0, 0, 0);
    EXPECT_EQ(slot._channelSamples[63].size(), 1u);
    EXPECT_TRUE(slot._channelSamples[64].empty());
}

TEST_F(ReadSamplesTest, RecyclingEmptiesTheSlot) {
    SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.channels = 2, .mask = 0b11});
    ctx.readSamples(Bytes{1, 2}, slot, 0, 0, 0);
    ctx._recycle_pending_samples(slot);
    EXPECT_TRUE(slot._channelSamples.empty());
    ctx.readSamples(Bytes{3, 4}, slot, 0, 0, 0);
    // Without the recycling this would read "2 4", as a second read appends to what the slot
    // holds.
    EXPECT_EQ(channel_text(slot, 1), "4");
}

}  // namespace
}  // namespace sensor::test
