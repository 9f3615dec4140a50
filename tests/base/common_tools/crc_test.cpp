/*
 * Checks calc_crc8 and crc16_cal against fixed check values, bitwise reference implementations and
 * frames written out by hand. Every single-byte input and a set of random buffers go through both
 * the tested code and the references, so a wrong table entry shows up as a mismatch. crc16_cal is
 * expected to give the MODBUS CRC with its two bytes exchanged, which is why its results are
 * compared with a swapped reference.
 */
#include "sensor/base/common_tools/crc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace {

using sensor::calc_crc8;
using sensor::crc16_cal;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Bit-by-bit references of the published algorithms, independent of the tables.
uint8_t crc8_smbus_reference(const std::vector<uint8_t>& data) {
    uint8_t crc = 0;
    for (uint8_t b : data) {
        crc ^= b;
        // Top bit first; the cast drops the bit shifted out. For 0x01, seven plain shifts give
        // 0x80, then the eighth gives 0x100 ^ 0x07, cut to 0x07.
        for (int i = 0; i < 8; ++i) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

uint16_t crc16_modbus_reference(const std::vector<uint8_t>& data) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

TEST(Crc, CheckValuesAndSingleBytes) {
    const auto digits = bytes("123456789");
    EXPECT_EQ(calc_crc8(digits), 0xF4);
    EXPECT_EQ(crc16_cal(digits, 9), 0x374B);  // CRC-16/MODBUS 0x4B37, bytes swapped
    EXPECT_EQ(calc_crc8({}), 0x00);
    const struct {
        uint8_t byte, crc8;
    } table_edges[] = {{0x01, 0x07}, {0x02, 0x0E}, {0x03, 0x09}, {0x07, 0x15}, {0xFF, 0xF3}};
    for (const auto& c : table_edges) EXPECT_EQ(calc_crc8(std::vector<uint8_t>{c.byte}), c.crc8) << int(c.byte);
    // A zero byte still counts because the register starts at 0xFFFF: plain MODBUS gives 0x40BF,
    // here swapped.
    EXPECT_EQ(crc16_cal(std::vector<uint8_t>{0x00}, 1), 0xBF40);
}

TEST(Crc, AgreesWithTheStandardAlgorithmsOnEveryByteAndRandomData) {
    // The fixed seed makes a failing buffer come back on the next run.
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> inputs;
    for (int b = 0; b < 256; ++b) inputs.push_back({static_cast<uint8_t>(b)});
    for (int n = 0; n < 50; ++n) {
        std::vector<uint8_t> v(rng() % 300);
        for (auto& b : v) b = static_cast<uint8_t>(rng());
        inputs.push_back(std::move(v));
    }
    for (const auto& data : inputs) {
        EXPECT_EQ(calc_crc8(data), crc8_smbus_reference(data));
        const uint16_t standard = crc16_modbus_reference(data);
        EXPECT_EQ(crc16_cal(data, long(data.size())), uint16_t((standard & 0xFF) << 8 | standard >> 8));
    }
}

TEST(Crc, LengthCoversOnlyLeadingBytesAndOutOfRangeIsRefused) {
    const auto digits = bytes("123456789");
    EXPECT_EQ(crc16_cal(digits, 4), crc16_cal(bytes("1234"), 4));
    // With no byte to process, the start value comes back; its two bytes are equal, so the swap
    // does not show. Negative lengths act like zero, while a length beyond the data throws.
    EXPECT_EQ(crc16_cal(digits, 0), 0xFFFF);
    EXPECT_EQ(crc16_cal({}, 0), 0xFFFF);
    EXPECT_EQ(crc16_cal(digits, -3), 0xFFFF);
    EXPECT_THROW(crc16_cal(digits, 10), std::out_of_range);
    EXPECT_THROW(crc16_cal({}, 1), std::out_of_range);
}

// Frames as a device sends them, written out byte by byte.
TEST(Crc, HandBuiltFramesValidate) {
    // Concatenated frame: 0x55, length, payload, CRC-8 of the payload only.
    const std::vector<uint8_t> concatenated = {0x55, 9, '1', '2', '3', '4', '5', '6', '7', '8', '9', 0xF4};
    const std::vector<uint8_t> payload(concatenated.begin() + 2, concatenated.end() - 1);
    EXPECT_EQ(calc_crc8(payload), concatenated.back());

    // Universal frame: header, length, payload, then c0 c1 with (c1 << 8) | c0 == crc16_cal.
    const auto universal_ok = [](const std::vector<uint8_t>& frame) {
        const size_t n = frame[1];
        // Four bytes surround the payload: header, length and two CRC bytes.
        if (frame.size() != n + 4) return false;
        const std::vector<uint8_t> body(frame.begin() + 2, frame.begin() + 2 + long(n));
        // For data_frame, c0 = 0x4B and c1 = 0x37 give 0x374B, the swapped value, so the wire
        // carries plain 0x4B37 high byte first.
        return ((frame[n + 3] << 8) | frame[n + 2]) == crc16_cal(body, long(n));
    };
    const std::vector<uint8_t> data_frame = {0x55, 9, '1', '2', '3', '4', '5', '6', '7', '8', '9', 0x4B, 0x37};
    std::vector<uint8_t> response = data_frame;
    response[0] = 0xAA;
    std::vector<uint8_t> swapped = data_frame;
    std::swap(swapped[11], swapped[12]);
    EXPECT_TRUE(universal_ok(data_frame));
    EXPECT_TRUE(universal_ok(response));  // the header is not covered
    EXPECT_FALSE(universal_ok(swapped));
}

}  // namespace
