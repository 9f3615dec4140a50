/*
 * Checks how a signal batch's settings become a description of its channels. full_scale turns a
 * code width, signedness and gain into a physical range. kind_layout builds labels, units and
 * ranges from a batch, plus a table of per-kind batches that it consults for the IMU aggregate,
 * and edf_label turns one resulting channel into an EDF label. The tests build batches in memory,
 * so no device or file is involved.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sensor/capture/capture_formats/kind_channels.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace sensor::capture_formats {
namespace {

// Each end of the range is an extreme code times the gain: 24 signed bits at 0.5 give -8388608 *
// 0.5 = -4194304 and 8388607 * 0.5 = 4194303.5. The 7-bit row doesn't follow the two's complement
// pattern: its range runs from -119 to 136, 255 steps wide.
TEST(KindChannels, FullScaleOfEachSampleCodeAtItsGain) {
    struct Case {
        int bits;
        bool is_signed;
        double k;
        // Empty means no range can be derived from the codes; a gain of zero is such a case, since
        // it would map every code to one value.
        std::optional<PhysicalRange> range;
    } cases[] = {
        {24, true, 0.5, PhysicalRange{-4194304.0, 4194303.5}},
        {24, false, 1.0, PhysicalRange{0.0, 16777215.0}},
        {16, true, -2.0, PhysicalRange{-65534.0, 65536.0}},  // a negative gain swaps the ends
        {8, false, 0.1, PhysicalRange{0.0, 25.5}},
        {7, true, 1.0, PhysicalRange{-119.0, 136.0}},
        {32, false, 1.0, std::nullopt},  // floats: the kind declares its range
        {24, true, 0.0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = full_scale(c.bits, c.is_signed, c.k);
        // Has to be fatal: past this line both optionals are known to be filled or both empty, so
        // the skip below guards both dereferences.
        ASSERT_EQ(r.has_value(), c.range.has_value()) << c.bits;
        if (!r) continue;
        EXPECT_DOUBLE_EQ(r->min, c.range->min) << c.bits;
        EXPECT_DOUBLE_EQ(r->max, c.range->max) << c.bits;
    }
}

TEST(KindChannels, LabelsUnitsAndRangesOfAKindAndOfTheImuAggregate) {
    SignalBatch eeg;
    eeg._signalKind = SignalKind::NTF_EEG;
    eeg._sampleRate = 250;
    eeg._channelCount = 12;
    eeg._resolutionBits = 24;
    eeg._resolutionSigned = 1;
    // Chosen so that the top code gives a round figure: 8388607 * 0.476837215 is 4000000, divided
    // by 6 about 666666.67 uV.
    eeg.K_ = 0.47683721504655063 / 6;
    std::vector<std::shared_ptr<SignalBatch>> slots(SIGNAL_KIND_COUNT);
    slots[SIGNAL_KIND_EEG] = std::make_shared<SignalBatch>(eeg);
    const auto e = kind_layout(eeg, slots);
    ASSERT_EQ(e.channels.size(), 12u);
    EXPECT_EQ(e.channels[0].label, "EEG 1");
    EXPECT_EQ(e.channels[11].label, "EEG 12");
    EXPECT_EQ(e.channels[0].unit, "uV");
    EXPECT_NEAR(e.channels[0].physical_max, 4000000.0 / 6, 1e-6);

    auto acc = std::make_shared<SignalBatch>();
    acc->_resolutionBits = 16;
    acc->_resolutionSigned = 1;
    acc->K_ = 1.0 / 4096;
    // Copied after the width and sign are set, so the gyro shares them and only its gain differs.
    auto gyro = std::make_shared<SignalBatch>(*acc);
    gyro->K_ = 1.0 / 16.4;
    slots[SIGNAL_KIND_ACC] = acc;
    slots[SIGNAL_KIND_GYRO] = gyro;
    SignalBatch imu;
    imu._signalKind = SignalKind::NTF_IMU;
    imu._sampleRate = 50;
    imu._channelCount = 13;
    // The aggregate has no code width of its own and a gain of 1, so the 32767 / 4096 expected for
    // ACC X can only come from the ACC slot filled above.
    imu._resolutionBits = 0;
    imu.K_ = 1.0;
    const auto i = kind_layout(imu, slots);
    ASSERT_EQ(i.channels.size(), 13u);
    EXPECT_EQ(i.channels[0].label, "ACC X");
    EXPECT_EQ(i.channels[0].unit, "g");
    EXPECT_DOUBLE_EQ(i.channels[0].physical_max, 32767.0 / 4096);
    EXPECT_EQ(i.channels[5].label, "GYRO Z");
    EXPECT_EQ(i.channels[5].unit, "deg/s");
    EXPECT_EQ(i.channels[6].label, "EUL Roll");  // the order the decoder derives them in
    EXPECT_DOUBLE_EQ(i.channels[6].physical_max, 180.0);
    EXPECT_EQ(i.channels[12].label, "QUAT Z");
    for (const auto& c : i.channels) EXPECT_LE(c.label.size(), MAX_LABEL_LENGTH);
}

// EDF labels start with the type MNE-Python's readers take (infer_types) and go on with the
// kit's label, which those readers keep as the channel's name.
TEST(KindChannels, EdfLabelsCarryTheTypeReadersKnowThenTheKitsLabel) {
    // The slots stay null here, so the IMU labels must come out even without ACC and GYRO batches.
    std::vector<std::shared_ptr<SignalBatch>> slots(SIGNAL_KIND_COUNT);
    const auto labels_of = [&](SignalKind kind, int channels) {
        SignalBatch batch;
        batch._signalKind = kind;
        batch._sampleRate = 50;
        batch._channelCount = channels;
        batch._resolutionBits = 16;
        batch._resolutionSigned = 1;
        batch.K_ = 1.0;
        std::vector<std::string> out;
        for (const auto& c : kind_layout(batch, slots).channels) out.push_back(edf_label(c));
        return out;
    };
    using L = std::vector<std::string>;
    EXPECT_EQ(labels_of(SignalKind::NTF_EEG, 2), (L{"EEG EEG 1", "EEG EEG 2"}));
    EXPECT_EQ(labels_of(SignalKind::NTF_ECG, 1), (L{"ECG ECG"}));
    EXPECT_EQ(labels_of(SignalKind::NTF_EMG, 1), (L{"EMG EMG"}));
    EXPECT_EQ(labels_of(SignalKind::NTF_BRTH, 1), (L{"Resp Resp"}));
    EXPECT_EQ(labels_of(SignalKind::NTF_GEST, 1), (L{"MISC GEST"}));
    EXPECT_EQ(labels_of(SignalKind::NTF_IMPEDANCE, 2), (L{"MISC Imp 1", "MISC Imp 2"}));
    EXPECT_EQ(labels_of(SignalKind::NTF_SPO2, 1), (L{"SaO2 SpO2"}));
    const auto imu = labels_of(SignalKind::NTF_IMU, 13);
    EXPECT_EQ(imu.front(), "MISC ACC X");
    EXPECT_EQ(imu[7], "MISC EUL Pitch");
    EXPECT_EQ(imu.back(), "MISC QUAT Z");
    // Too long for the format with its type: the kit's label alone.
    EXPECT_EQ(edf_label({"ABCDEFGHIJKLMN", "", 0, 1, 0, false, "MISC", ""}), "ABCDEFGHIJKLMN");
}

// Gesture codes are whole numbers in a byte's range; a scale factor that is no number gives
// no range (the file formats refuse it) and keeps the factor to say so.
TEST(KindChannels, GestureCodesAreWholeAndAFactorThatIsNoNumberGivesNoRange) {
    std::vector<std::shared_ptr<SignalBatch>> slots(SIGNAL_KIND_COUNT);
    SignalBatch gesture;
    gesture._signalKind = SignalKind::NTF_GEST;
    gesture._sampleRate = 15.625;
    gesture._channelCount = 1;
    gesture.K_ = 1.0;
    // Copied out by value, because the layout is a temporary that is gone after this statement.
    const auto g = kind_layout(gesture, slots).channels.at(0);
    EXPECT_TRUE(g.whole_numbers);
    EXPECT_EQ(g.physical_min, 0.0);
    EXPECT_EQ(g.physical_max, 255.0);

    SignalBatch eeg;
    eeg._signalKind = SignalKind::NTF_EEG;
    eeg._sampleRate = 250;
    eeg._channelCount = 1;
    eeg._resolutionBits = 24;
    eeg._resolutionSigned = 1;
    eeg.K_ = std::numeric_limits<double>::quiet_NaN();
    const auto e = kind_layout(eeg, slots).channels.at(0);
    // NaN never equals itself, so an equality check would fail even on the right result.
    EXPECT_TRUE(std::isnan(e.physical_min) && std::isnan(e.physical_max) && std::isnan(e.resolution));
    EXPECT_FALSE(e.whole_numbers);
}

}  // namespace
}  // namespace sensor::capture_formats
