/*
 * Builds the byte strings that simulated sensors send: first a package, then, for framed streams,
 * a wrapper around it. Package builders start from the shared header and append their body, with
 * multi-byte values going through the two byte-order helpers. The framers take a finished package
 * as payload, check its size and add length and checksum. No state is kept between calls, so the
 * caller supplies the running index.
 */
#include "ble/sim/packages.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "sensor/base/common_tools/crc.h"

namespace ble::sim {
namespace {

// Writes the low n bytes of v, lowest first: 0x1234 with n = 2 gives 34 12. With n = 0 nothing is
// written, which is how a package without an index comes about.
void le(std::vector<uint8_t>& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void be(std::vector<uint8_t>& out, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The upper bound keeps the size within the frame's one length byte.
void check_payload(std::span<const uint8_t> payload) {
    if (payload.size() < 2 || payload.size() > 255)
        throw std::invalid_argument("frame payload of " + std::to_string(payload.size()) + " bytes");
}

}  // namespace

int sample_width(int resolution) {
    switch (resolution) {
        case 7: case 8: return 1;
        case 0: case 12: case 16: case 17: return 2;
        case 24: return 3;
        case 31: case 32: case 33: return 4;
        default: return 2;
    }
}

void append_sample(std::vector<uint8_t>& out, int resolution, bool is_signed, int64_t value) {
    auto v = static_cast<uint64_t>(value);
    switch (resolution) {
        // The shift leaves the low nibble, the exponent, at zero: 5 becomes 0x0050, sent as 50 00,
        // and -1 becomes 0xFFF0, sent as F0 FF.
        case 0: le(out, (static_cast<uint64_t>(value) << 4) & 0xFFF0, 2); return;
        case 7: out.push_back(static_cast<uint8_t>(value + 119)); return;
        case 8: out.push_back(static_cast<uint8_t>(value)); return;
        case 12: le(out, static_cast<uint64_t>(value + 2000), 2); return;
        case 16: le(out, v, 2); return;
        case 17: be(out, v, 2); return;
        // Adding 2^23 moves the signed range to start at zero: -8388608 is sent as 00 00 00 and 0
        // as 80 00 00.
        case 24: be(out, is_signed ? static_cast<uint64_t>(value + 8388608) : v, 3); return;
        case 31: le(out, v, 4); return;
        case 33: be(out, v, 4); return;
        case 32: {
            // 1500 becomes 1.5f; its bits, 0x3FC00000, are copied out with memcpy, since reading
            // them through a cast pointer would break the aliasing rules, and sent as 00 00 C0 3F.
            float f = static_cast<float>(static_cast<double>(value) / 1000.0);
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            le(out, bits, 4);
            return;
        }
        default: throw std::invalid_argument("no wire form for resolution " + std::to_string(resolution));
    }
}

// Just the low index_len bytes of the index survive, so it wraps on the wire: with two bytes,
// 65536 is sent as 0.
std::vector<uint8_t> package_header(uint8_t kind, uint32_t index, int index_len) {
    std::vector<uint8_t> out{kind};
    le(out, index, index_len);
    return out;
}

std::vector<uint8_t> sample_package(uint8_t kind, uint32_t index, int index_len, int resolution, bool is_signed,
                                    const std::vector<std::vector<int64_t>>& rows) {
    auto out = package_header(kind, index, index_len);
    for (const auto& row : rows)
        for (int64_t value : row) append_sample(out, resolution, is_signed, value);
    return out;
}

std::vector<uint8_t> impedance_package(uint32_t index, std::span<const float> impedance,
                                       std::span<const float> saturation) {
    auto out = package_header(kind::IMPEDANCE, index, 2);
    for (auto block : {impedance, saturation}) {
        for (float f : block) {
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            le(out, bits, 4);
        }
    }
    return out;
}

std::vector<uint8_t> imu_package(uint32_t index, std::span<const ImuFrame> frames, bool with_quaternion) {
    auto out = package_header(kind::IMU, index, 2);
    for (const auto& f : frames) {
        for (int16_t a : f.acc) le(out, static_cast<uint16_t>(a), 2);
        for (int16_t g : f.gyro) le(out, static_cast<uint16_t>(g), 2);
        if (with_quaternion)
            for (int32_t q : f.quat) le(out, static_cast<uint32_t>(q), 4);
    }
    return out;
}

std::vector<uint8_t> gesture_package(uint32_t index, int index_len, uint8_t code, uint8_t raw_code,
                                     uint8_t impedance, uint8_t saturation) {
    auto out = package_header(kind::GEST, index, index_len);
    // With no index the package is 1 + 4 = 5 bytes and gets two zeros; with a two-byte index it is
    // already 7.
    out.insert(out.end(), {code, raw_code, impedance, saturation});
    // Readers expect at least 7 bytes whatever the index length.
    while (out.size() < 7) out.push_back(0);
    return out;
}

std::vector<uint8_t> concat_frame(std::span<const uint8_t> payload) {
    check_payload(payload);
    std::vector<uint8_t> out{0x55, static_cast<uint8_t>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(sensor::calc_crc8(payload));
    return out;
}

std::vector<uint8_t> universal_frame(uint8_t header, std::span<const uint8_t> payload) {
    check_payload(payload);
    std::vector<uint8_t> out{header, static_cast<uint8_t>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    uint16_t check = sensor::crc16_cal(payload, static_cast<long>(payload.size()));
    out.push_back(static_cast<uint8_t>(check & 0xFF));
    out.push_back(static_cast<uint8_t>(check >> 8));
    return out;
}

}  // namespace ble::sim
