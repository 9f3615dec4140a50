// Byte fixtures written by hand from the frame and sample layouts the decoder reads;
// none of the expected bytes is computed with the code under test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ble/sim/packages.h"

using namespace ble::sim;
using Bytes = std::vector<uint8_t>;

namespace {
// The customary check input for CRC algorithms. Its published results, 0xF4 for CRC-8 with
// polynomial 0x07 and 0x4B37 for CRC-16/MODBUS, give the tests expected values that do not come
// from the code under test.
Bytes digits() {
    std::string s = "123456789";
    return Bytes(s.begin(), s.end());
}
}  // namespace

// The frame is 0x55, the payload length 9, the payload and one CRC octet. Running the CRC over the
// first two octets as well would change the final 0xF4.
TEST(SimFraming, ConcatFrameCarriesCrc8OfThePayloadOnly) {
    EXPECT_EQ(concat_frame(digits()),
              (Bytes{0x55, 0x09, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xF4}));
}

TEST(SimFraming, UniversalFramesStoreTheModbusCrcHighByteFirst) {
    // The nine digits followed by CRC 0x4B37 as 4B 37. Modbus itself sends the low octet first, so
    // swapping these two is the likely mistake.
    Bytes body{0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x4B, 0x37};
    Bytes response{0xAA, 0x09};
    response.insert(response.end(), body.begin(), body.end());
    EXPECT_EQ(universal_frame(0xAA, digits()), response);
    // Only the start octet changes while the CRC stays the same, which shows that the CRC does not
    // cover it.
    response[0] = 0x55;
    EXPECT_EQ(universal_frame(0x55, digits()), response);
}

// Checks both sides of each limit. A concat payload needs at least two octets, and 2 + 2 + 1 gives
// a frame of 5. A universal payload of 256 does not fit the length octet, while 255 gives 2 + 255
// + 2 = 259.
TEST(SimFraming, PayloadsOutsideTheLengthByteRangeAreRefused) {
    EXPECT_THROW(concat_frame(Bytes{0x10}), std::invalid_argument);
    EXPECT_THROW(universal_frame(0x55, Bytes(256, 0)), std::invalid_argument);
    EXPECT_EQ(concat_frame(Bytes{0x10, 0x00}).size(), 5u);
    EXPECT_EQ(universal_frame(0x55, Bytes(255, 0)).size(), 259u);
}

struct SampleCase {
    int resolution;
    bool is_signed;
    int64_t value;
    Bytes wire;
};

class SimSampleEncoding : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SimSampleEncoding, MatchesTheDecoderTable) {
    const auto& c = GetParam();
    Bytes out;
    append_sample(out, c.resolution, c.is_signed, c.value);
    EXPECT_EQ(out, c.wire);
    // Holds sample_width() to the octets really written, so the two functions cannot drift apart.
    EXPECT_EQ(static_cast<int>(out.size()), sample_width(c.resolution));
}

// Worked rows: at 24 bits signed, 1 + 0x800000 is 80 00 01. At 12, 0 + 2000 is 0x07D0, stored D0
// 07. At 7, 136 + 119 is 255, the top of the octet. At 0, 18 shifted left by 4 is 0x0120, stored
// 20 01, and -1 becomes 0xFFF0, stored F0 FF.
INSTANTIATE_TEST_SUITE_P(
    Table, SimSampleEncoding,
    ::testing::Values(
        // 24-bit big-endian offset binary when signed
        SampleCase{24, true, -8388608, {0x00, 0x00, 0x00}}, SampleCase{24, true, 0, {0x80, 0x00, 0x00}},
        SampleCase{24, true, 8388607, {0xFF, 0xFF, 0xFF}}, SampleCase{24, false, 16777215, {0xFF, 0xFF, 0xFF}},
        SampleCase{24, true, 1, {0x80, 0x00, 0x01}},
        // 12: value + 2000, little-endian
        SampleCase{12, true, 0, {0xD0, 0x07}}, SampleCase{12, true, -2000, {0x00, 0x00}},
        // 7: value + 119; 8: the byte
        SampleCase{7, true, 0, {0x77}}, SampleCase{7, true, -119, {0x00}}, SampleCase{7, true, 136, {0xFF}},
        SampleCase{8, false, 255, {0xFF}},
        // 0: mantissa in the upper 12 bits, exponent 0
        SampleCase{0, true, 18, {0x20, 0x01}}, SampleCase{0, true, -1, {0xF0, 0xFF}},
        SampleCase{0, true, 2047, {0xF0, 0x7F}},
        // 16 little-endian, 17 big-endian
        SampleCase{16, true, -2, {0xFE, 0xFF}}, SampleCase{17, true, 0x0102, {0x01, 0x02}},
        // 31 little-endian, 33 big-endian
        SampleCase{31, true, -1, {0xFF, 0xFF, 0xFF, 0xFF}}, SampleCase{31, false, 0x01020304, {0x04, 0x03, 0x02, 0x01}},
        SampleCase{33, false, 0x01020304, {0x01, 0x02, 0x03, 0x04}}));

TEST(SimPackages, SamplePackageIsKindIndexThenRowsOfPresentChannels) {
    // EEG, index 0x0102, two rows of two 24-bit channels.
    auto p = sample_package(kind::EEG, 0x0102, 2, 24, true, {{0, 1}, {-1, 2}});
    // The index is little-endian although the samples are big-endian. Channels alternate within a
    // row, and -1 is 0x800000 - 1, hence 7F FF FF.
    EXPECT_EQ(p, (Bytes{0x10, 0x02, 0x01,                      //
                        0x80, 0x00, 0x00, 0x80, 0x00, 0x01,    //
                        0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x02}));
    // One-byte index (old EMG), resolution 7.
    EXPECT_EQ(sample_package(kind::EMG, 0xFF, 1, 7, true, {{0, 1}}), (Bytes{0x08, 0xFF, 0x77, 0x78}));
}

// All impedances come before all saturations, not in pairs per electrode. Floats are
// little-endian, so 1.0f, 0x3F800000, is stored 00 00 80 3F.
TEST(SimPackages, ImpedancePackageHoldsFloatImpedancesThenFloatSaturations) {
    float imp[2] = {1.0f, 2.0f};
    float sat[2] = {0.5f, 0.0f};
    auto p = impedance_package(7, imp, sat);
    EXPECT_EQ(p, (Bytes{0x12, 0x07, 0x00,                          //
                        0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40,  // 1.0f, 2.0f
                        0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00}));  // 0.5f, 0.0f
    // Four electrodes: 3 + 8 * 4 bytes.
    float four[4] = {};
    EXPECT_EQ(impedance_package(0, four, four).size(), 35u);
}

// A frame holds acceleration then gyro as 16-bit little-endian values, so gyro[2] = 0x0203 ends
// the first frame as 03 02. The quaternion adds 12 octets behind them, and the first one starts at
// 3 + 12 = 15.
TEST(SimPackages, ImuPackageIsTwelveOrTwentyFourBytesPerFrame) {
    ImuFrame f;
    f.acc[0] = 1;
    f.acc[1] = -1;
    f.gyro[2] = 0x0203;
    f.quat[0] = 0x01000000;
    ImuFrame frames[2] = {f, f};
    auto plain = imu_package(0x0100, frames, false);
    ASSERT_EQ(plain.size(), 27u);  // 3 + 2 * 12
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 15),
              (Bytes{0x13, 0x00, 0x01, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x02}));
    auto quat = imu_package(0, frames, true);
    ASSERT_EQ(quat.size(), 51u);  // 3 + 2 * 24
    EXPECT_EQ(Bytes(quat.begin() + 15, quat.begin() + 19), (Bytes{0x00, 0x00, 0x00, 0x01}));
}

// A two-octet index gives 1 + 2 + 4 = 7 octets. A one-octet index would give 6, so a zero is
// appended to reach the minimum.
TEST(SimPackages, GesturePackageHasCodesAfterTheIndexAndIsAtLeastSevenBytes) {
    EXPECT_EQ(gesture_package(0x0201, 2, 5, 6, 90, 10), (Bytes{0x07, 0x01, 0x02, 5, 6, 90, 10}));
    EXPECT_EQ(gesture_package(0x09, 1, 5, 6, 90, 10), (Bytes{0x07, 0x09, 5, 6, 90, 10, 0}));
}
