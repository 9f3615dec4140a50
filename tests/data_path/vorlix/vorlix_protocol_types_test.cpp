// Code tables, rate masks and wire records of the command protocol.
#include <gtest/gtest.h>

#include "sensor/data_path/vorlix/vorlix.h"
#include "tests/data_path/vorlix/vorlix_test_support.h"

using namespace vtest;
using namespace std::chrono_literals;
namespace v = sensor::vorlix;
namespace sim = ble::sim;
using v::Vorlix;

// An unknown code is treated in two ways: looking up its name gives an empty string, while
// converting it to an enum throws std::invalid_argument, for a negative code as well.
TEST(VorlixTypes, CodeTablesAndRateMasks) {
    EXPECT_EQ(v::command_from_code(0x10), v::Command::SET_DATA_NOTIF_SWITCH);
    EXPECT_EQ(v::command_name(0x07), "GET_BATTERY_LEVEL");
    EXPECT_EQ(v::response_code_name(0x01), "NOT_SUPPORT");
    EXPECT_TRUE(v::command_name(0xEE).empty());
    EXPECT_THROW(v::command_from_code(0xEE), std::invalid_argument);
    EXPECT_THROW(v::command_from_code(-1), std::invalid_argument);
    EXPECT_THROW(v::response_code_from_code(0x99), std::invalid_argument);
    EXPECT_EQ(v::decode_cap_fs_bitmask(0), std::vector<int>{});
    // The lowest bit gives the lowest rate: bit 0 is 125 and bit 7 is 16000, which equals 125 *
    // 2^7.
    EXPECT_EQ(v::decode_cap_fs_bitmask(0b10000001), (std::vector<int>{125, 16000}));
    // A bit with no rate behind it is ignored, not reported as an error. The operand is widened
    // first because shifting a plain int by 40 is undefined.
    EXPECT_EQ(v::decode_cap_fs_bitmask(uint64_t{1} << 40), std::vector<int>{});
    EXPECT_EQ(static_cast<double>(v::SamplingRate::HZ_500), 500.0);
}

TEST(VorlixTypes, WireRecordsKeepTheirDocumentedLayout) {
    // Command bodies end up in captures: their layouts are written out here by hand.
    const Bytes k_one = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};  // 1.0 as f64 LE
    auto with_k = [&](Bytes b, int copies) {
        for (int i = 0; i < copies; ++i) b.insert(b.end(), k_one.begin(), k_one.end());
        return b;
    };
    // Multi-byte integers are little-endian: 500 is 0x01F4 and takes four bytes as F4 01 00 00,
    // while the 50 of the IMU config takes two, 32 00.
    const struct {
        const char* name;
        Bytes encoded;
        Bytes expected;
        std::function<Bytes(const Bytes&)> round_trip;  // decode, then encode again
    } cases[] = {
        {"raw config", v::encode(v::WireRawConfig{500, 24, 8, 0x1FF, 128, 1.0}),
         with_k({0xF4, 0x01, 0, 0, 24, 8, 0xFF, 0x01, 0, 0, 0x80, 0}, 1),
         [](const Bytes& b) { return v::encode(v::decode_raw_config(b)); }},
        {"capability", v::encode(v::WireCap{0b1110, 8}), {0x0E, 0, 0, 0, 8},
         [](const Bytes& b) { return v::encode(v::decode_cap(b)); }},
        {"IMU config", v::encode(v::WireImuConfig{7, 50, 2, 1.0, 1.0}), with_k({7, 50, 0, 2}, 2),
         [](const Bytes& b) { return v::encode(v::decode_imu_config(b)); }},
        {"IMU capability", v::encode(v::WireImuCap{3, 400, 2}), {3, 0x90, 0x01, 2},
         [](const Bytes& b) { return v::encode(v::decode_imu_cap(b)); }},
        {"PPG config", v::encode(v::WirePpgConfig{2, 1, 50, 5}), {2, 1, 0, 50, 0, 5},
         [](const Bytes& b) { return v::encode(v::decode_ppg_config(b)); }},
    };
    for (const auto& c : cases) {
        // The fixed bytes matter here: a round trip alone would still pass if encode and decode
        // shared the same layout mistake.
        EXPECT_EQ(c.encoded, c.expected) << c.name;
        EXPECT_EQ(c.round_trip(c.expected), c.expected) << c.name;
        // A record cut by one byte has to throw, so a decoder may not fill a missing tail with
        // zeros.
        const Bytes short_by_one(c.expected.begin(), c.expected.end() - 1);
        EXPECT_THROW(c.round_trip(short_by_one), std::out_of_range) << c.name;
    }
}
