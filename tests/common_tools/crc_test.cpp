/*
 * Pins both checksum functions to known results for nine ASCII digits and to their behaviour at
 * the edges of the length argument.
 */
#include "sensor/common_tools/crc.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>
#include <vector>

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Crc, StandardCheckValues) {
    const auto digits = bytes("123456789");
    EXPECT_EQ(sensor::calc_crc8(digits), 0xF4);
    // CRC-16/MODBUS check value 0x4B37, returned with its bytes swapped.
    EXPECT_EQ(sensor::crc16_cal(digits, 9), 0x374B);
}

TEST(Crc, LengthEdges) {
    const auto digits = bytes("123456789");
    // With no bytes consumed the 0xFFFF start value comes back; 10 exceeds the nine bytes
    // supplied.
    EXPECT_EQ(sensor::crc16_cal(digits, 0), 0xFFFF);
    EXPECT_EQ(sensor::crc16_cal(digits, -3), 0xFFFF);
    EXPECT_THROW(sensor::crc16_cal(digits, 10), std::out_of_range);
    EXPECT_EQ(sensor::calc_crc8({}), 0x00);
}

}  // namespace
