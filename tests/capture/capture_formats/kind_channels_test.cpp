#include <gtest/gtest.h>

#include "sensor/capture/capture_formats/kind_channels.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace sensor::capture_formats {
namespace {

TEST(KindChannels, FullScaleOfEachSampleCodeAtItsGain) {
    struct Case {
        int bits;
        bool is_signed;
        double k;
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
    auto gyro = std::make_shared<SignalBatch>(*acc);
    gyro->K_ = 1.0 / 16.4;
    slots[SIGNAL_KIND_ACC] = acc;
    slots[SIGNAL_KIND_GYRO] = gyro;
    SignalBatch imu;
    imu._signalKind = SignalKind::NTF_IMU;
    imu._sampleRate = 50;
    imu._channelCount = 13;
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

}  // namespace
}  // namespace sensor::capture_formats
