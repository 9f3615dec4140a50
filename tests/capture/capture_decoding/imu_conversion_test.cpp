// A capture of combined IMU packages (accelerometer, gyroscope, quaternion) whose indexes take
// every way through the package gate, converted to the sample table: every row holds one
// sample in every channel, its w and angles derived from its own quaternion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "kelvana/capture_formats.h"
#include "tests/support/capture_builder.h"

namespace {

namespace fs = std::filesystem;
using capture_fixture::append_le;
using capture_fixture::Bytes;

constexpr double kQuatScale = 1.0 / (1 << 30);
constexpr int kRows = 2;  // frames a package, at 50 Hz

// The package's quaternion vector parts, distinct per package and frame.
double quat_part(int index, int row, int axis) { return ((index % 40) + 3 * row + axis) / 200.0 - 0.2; }

Bytes imu_package(int index) {
    Bytes p{19, static_cast<std::uint8_t>(index & 0xFF), static_cast<std::uint8_t>(index >> 8)};
    for (int row = 0; row < kRows; ++row) {
        for (int v = 0; v < 6; ++v) append_le(p, static_cast<std::uint16_t>(index * 10 + row), 2);
        for (int axis = 0; axis < 3; ++axis)
            append_le(p, static_cast<std::uint32_t>(std::lround(quat_part(index, row, axis) / kQuatScale)), 4);
    }
    return p;
}

nlohmann::ordered_json imu_config() {
    using capture_fixture::SlotConfig;
    // type, kind, rate, channels, package samples, delivered samples, index length, bits, signed, mask, scale
    const SlotConfig acc{2, 1, 50.0, 3, kRows, kRows, 2, 16, 1, 0x7, 0.5};
    const SlotConfig gyro{3, 2, 50.0, 3, kRows, kRows, 2, 16, 1, 0x7, 2.0};
    const SlotConfig quat{7, 5, 50.0, 4, kRows, kRows, 2, 31, 1, 0xE, kQuatScale};
    const SlotConfig euler{10, 4, 50.0, 3, kRows, kRows, 0, 0, 1, 0x7, 1.0};
    auto config = capture_fixture::replay_config("C0:4B:10:00:00:09", {acc, gyro, quat, euler});
    config["device_name"] = "Armband-01";
    config["feature_map"] = 0x2000000;  // the IMU
    config["is_new_emg"] = true;        // one aggregate stream, losses filled
    config["is_contain_qat6"] = true;
    return config;
}

std::vector<std::vector<std::string>> csv_rows(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> fields;
        std::stringstream s(line);
        for (std::string f; std::getline(s, f, ',');) fields.push_back(f);
        rows.push_back(fields);
    }
    return rows;
}

// Package 150 arrives early (an index past a loss's reach: parked), 1 to 60 follow (the stream's
// order overtakes the early copy, which is dropped), 150 comes again in its time, then 151 and 153,
// which wait for what comes after them until the capture's end: 61 to 149 and 152 lost.
TEST(ImuConversion, EveryRowHoldsOneSampleInEveryChannelWhateverTheGateAnswered) {
    const fs::path dir = fs::path(::testing::TempDir()) / "imu_conversion_test";
    fs::remove_all(dir);
    fs::create_directories(dir);
    constexpr std::uint64_t t0 = 1'700'000'000'000;
    capture_fixture::CaptureBuilder capture;
    capture.header(t0 - 5).config(t0 - 4, imu_config()).event(t0, "stream_start");
    std::vector<std::pair<int, std::uint64_t>> packages{{0, 0}, {150, 10}};
    for (int i = 1; i <= 60; ++i) packages.push_back({i, std::uint64_t(i) * 40});
    for (int i : {150, 151, 153}) packages.push_back({i, std::uint64_t(i) * 40});
    for (const auto& [index, at] : packages) capture.data(t0 + at, imu_package(index));
    capture.event(t0 + 154 * 40, "stream_stop");
    const std::string path = (dir / "cap.bin").string();
    capture.write(path);

    sensor::CaptureConversionOptions options;
    options.format = sensor::CaptureFormat::Samples;
    const auto results = sensor::convertCaptures({path}, options);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].files.size(), 1u);
    const auto rows = csv_rows(results[0].files[0]);
    ASSERT_FALSE(rows.empty());
    ASSERT_EQ(rows[0].size(), 4u + 13u) << "time_s, abs_time_s, sample_index, lost and 13 channels";
    const std::size_t samples = kRows * 154;  // packages 0 to 153, 61 to 149 and 152 lost
    ASSERT_EQ(rows.size(), 1 + samples);
    for (std::size_t r = 1; r < rows.size(); ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        const auto& row = rows[r];
        ASSERT_EQ(row.size(), 17u);
        const std::int64_t index = std::stoll(row[2]);
        ASSERT_EQ(index, static_cast<std::int64_t>(r - 1));
        const int package = static_cast<int>(index / kRows);
        const bool lost = (package > 60 && package < 150) || package == 152;
        ASSERT_EQ(row[3], lost ? "1" : "0");
        if (lost) {
            for (std::size_t c = 4; c < 17; ++c) EXPECT_EQ(row[c], "nan") << "channel " << c - 4;
            continue;
        }
        EXPECT_EQ(std::stod(row[4]), (package * 10 + index % kRows) * 0.5);  // accelerometer x
        EXPECT_EQ(std::stod(row[7]), (package * 10 + index % kRows) * 2.0);  // gyroscope x
        const double x = std::stod(row[14]), y = std::stod(row[15]), z = std::stod(row[16]);
        EXPECT_NEAR(x, quat_part(package, static_cast<int>(index % kRows), 0), 1e-6);
        const double w = std::sqrt(1 - x * x - y * y - z * z);
        EXPECT_NEAR(std::stod(row[13]), w, 1e-5);
        EXPECT_NEAR(std::stod(row[10]), std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y)) * 180 / std::numbers::pi,
                    1e-3);  // roll
    }
}

}  // namespace
