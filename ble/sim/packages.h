#pragma once
// Data packages and framings as the sensors put them on the air.
//
// Package: [kind u8][index, 0..2 bytes LE][body]. Framings of a notification stream:
//   plain      one package per notification;
//   concat     0x55, n, n payload bytes, CRC-8 of the payload;
//   universal  0x55 (data) or 0xAA (command response), n, payload, CRC-16 check value
//              of the payload, low byte first.
#include <cstdint>
#include <span>
#include <vector>

namespace ble::sim {

// Package kinds (the low seven bits of a package's first byte).
namespace kind {
inline constexpr uint8_t ACC = 1;
inline constexpr uint8_t GYRO = 2;
inline constexpr uint8_t EULER = 4;
inline constexpr uint8_t QUATERNION = 5;
inline constexpr uint8_t GEST = 7;
inline constexpr uint8_t EMG = 8;
inline constexpr uint8_t EEG = 16;
inline constexpr uint8_t ECG = 17;
inline constexpr uint8_t IMPEDANCE = 18;
inline constexpr uint8_t IMU = 19;
inline constexpr uint8_t MAG_ANGLE = 13;
inline constexpr uint8_t BRTH = 21;
inline constexpr uint8_t SPO2 = 23;
inline constexpr uint8_t PPG = 24;
}  // namespace kind

// Appends one sample value in the wire form of resolution code `resolution`:
//   0: 16-bit LE mantissa<<4 | exponent 0 (values -2048..2047)   7: u8 of value+119
//   8: u8        12: 16-bit LE of value+2000        16: 16-bit LE       17: 16-bit BE
//   24: 24-bit BE, offset binary when signed         31: 32-bit LE      33: 32-bit BE
//   32: IEEE-754 single, LE, of value / 1000 (milli-units in, units on the wire)
// Throws std::invalid_argument for other codes.
void append_sample(std::vector<uint8_t>& out, int resolution, bool is_signed, int64_t value);
int sample_width(int resolution);

// Kind byte, then the index in `index_len` bytes (LE).
std::vector<uint8_t> package_header(uint8_t kind, uint32_t index, int index_len);

// `rows[r][c]`: the value of the c-th present channel in row r.
std::vector<uint8_t> sample_package(uint8_t kind, uint32_t index, int index_len, int resolution, bool is_signed,
                                    const std::vector<std::vector<int64_t>>& rows);
// Impedance: float32 impedance per channel, then float32 saturation per channel.
std::vector<uint8_t> impedance_package(uint32_t index, std::span<const float> impedance,
                                       std::span<const float> saturation);
// IMU: frames of acc xyz, gyro xyz (int16 LE) and, with a quaternion, xyz (int32 LE).
struct ImuFrame {
    int16_t acc[3]{};
    int16_t gyro[3]{};
    int32_t quat[3]{};
};
std::vector<uint8_t> imu_package(uint32_t index, std::span<const ImuFrame> frames, bool with_quaternion);
std::vector<uint8_t> gesture_package(uint32_t index, int index_len, uint8_t code, uint8_t raw_code,
                                     uint8_t impedance, uint8_t saturation);

// Framings. Payloads must be 2..255 bytes (throws std::invalid_argument otherwise).
std::vector<uint8_t> concat_frame(std::span<const uint8_t> payload);
std::vector<uint8_t> universal_frame(uint8_t header, std::span<const uint8_t> payload);

}  // namespace ble::sim
