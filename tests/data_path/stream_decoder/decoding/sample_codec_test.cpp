/*
 * Checks how packed sample bytes become a raw integer and a scaled double for each resolution
 * code. A table feeds bytes, code and sign flag straight to the unpacking function, and separate
 * tests cover the float code, the two width rules and the mantissa-exponent expansion that code 0
 * shares. The functions are called directly and keep no state between cases, so rows can be added
 * in any order.
 */
#include "sensor/data_path/stream_decoder/sample_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace sensor {
namespace {

TEST(SampleCodec, EveryResolutionCodeUnpacksItsBytes) {
    // Some codes subtract an offset: code 7 takes 119 from the byte (0xFF gives 255 - 119 = 136),
    // code 12 takes 2000 from a signed little-endian pair, and signed code 24 takes 8388608. Codes
    // 31 and 33 are both four bytes wide but differ in byte order, little-endian for 31 and
    // big-endian for 33.
    struct Case {
        int bits;
        bool is_signed;
        std::vector<uint8_t> bytes;
        int64_t raw;
    } cases[] = {
        {7, false, {0x77}, 0},
        {7, true, {0x00}, -119},
        {7, false, {0xFF}, 136},
        {8, true, {0xFF}, 255},
        {12, false, {0xD0, 0x07}, 0},
        {12, false, {0x00, 0x00}, -2000},
        {12, false, {0xFF, 0xFF}, -2001},
        {16, true, {0xFE, 0xFF}, -2},
        {16, false, {0xFE, 0xFF}, 65534},
        {17, false, {0xFF, 0xFE}, -2},  // big-endian and signed whatever the flag says
        {17, true, {0x01, 0x02}, 258},
        {24, false, {0xFF, 0xFF, 0xFF}, 16777215},
        {24, true, {0xFF, 0xFF, 0xFF}, 8388607},
        {24, true, {0x00, 0x00, 0x00}, -8388608},
        {24, true, {0x80, 0x00, 0x00}, 0},
        {24, false, {0x01, 0x02, 0x03}, 0x010203},
        {31, false, {0xFF, 0xFF, 0xFF, 0xFF}, 4294967295LL},
        {31, true, {0xFF, 0xFF, 0xFF, 0xFF}, -1},
        {31, true, {0x00, 0x00, 0x00, 0x80}, -2147483648LL},
        {33, false, {0xFF, 0xFF, 0xFF, 0xFF}, 4294967295LL},
        {33, true, {0x80, 0x00, 0x00, 0x00}, -2147483648LL},
        {33, true, {0x00, 0x00, 0x01, 0x02}, 258},
        {0, false, {0x23, 0x01}, 144},   // mantissa 18, exponent 3
        {0, false, {0xF5, 0xFF}, -32},   // -11: mantissa -1, exponent 5
        {0, false, {0xFF, 0x7F}, 67076096},
        {0, false, {0x00, 0x80}, -2048},
        {20, true, {0x12, 0x34}, 0},     // unknown code
    };
    for (const auto& c : cases) {
        const auto v = unpack_sample_value(c.bytes.data(), c.bits, c.is_signed, 0.5);
        EXPECT_EQ(v.raw, c.raw) << "code " << c.bits;
        // The scale applies after any offset, so code 7 with byte 0xFF converts to 136 x 0.5 = 68.
        EXPECT_DOUBLE_EQ(v.converted, static_cast<double>(c.raw) * 0.5) << "code " << c.bits;
    }
}

TEST(SampleCodec, FloatCodeIgnoresScale) {
    const float f = -3.25f;
    uint8_t b[4];
    std::memcpy(b, &f, 4);  // little-endian host
    const auto v = unpack_sample_value(b, 32, true, 1000.0);
    // A float has no integer form here, so raw stays 0 and the value goes to converted unscaled,
    // -3.25 and not -3250.
    EXPECT_EQ(v.raw, 0);
    EXPECT_EQ(v.converted, -3.25);
}

TEST(SampleCodec, WidthsForLengthRuleAndForUnpacking) {
    for (int bits : {7, 8}) EXPECT_EQ(sample_width_for_length(bits), 1);
    for (int bits : {0, 12, 16, 17}) EXPECT_EQ(sample_width_for_length(bits), 2);
    EXPECT_EQ(sample_width_for_length(24), 3);
    for (int bits : {31, 32, 33}) EXPECT_EQ(sample_width_for_length(bits), 4);
    // Unknown codes: counted as 2 by the length rule but consume nothing when unpacked.
    EXPECT_EQ(sample_width_for_length(20), 2);
    EXPECT_EQ(sample_width_for_unpack(20), 0);
    EXPECT_EQ(sample_width_for_unpack(24), 3);
}

TEST(SampleCodec, TransTrainDataExtremes) {
    // 0x0123 is 291: the low four bits give exponent 3, the rest gives mantissa 18, and 18 x 8 =
    // 144.
    EXPECT_EQ(transTrainData(0x0123), 144);
    EXPECT_EQ(transTrainData(INT32_MIN), (int64_t{INT32_MIN} / 16) * 1);  // exponent 0
    // The low four bits are 15, hence the factor 32768. The product is about 4.4 x 10^12, so the
    // multiplication has to be done in 64 bits.
    EXPECT_EQ(transTrainData(INT32_MAX), (int64_t{INT32_MAX} >> 4) * 32768);
}

}  // namespace
}  // namespace sensor
