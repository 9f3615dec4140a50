/*
 * Notifications are stored in arrival order as pairs of characteristic and bytes. A test picks one
 * characteristic's packages with on(), glues them together with joined(), and cuts the result with
 * split_frames(), which also handles frames that span notifications. A bad checksum does not end
 * the split: it is recorded in the frame's check_ok for the test to assert on.
 */
#pragma once
// Test helpers: a link that records what a sensor sends, and small frame splitters
// written independently of the sensor's own framing code.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ble/sim/sim_sensor.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

class RecordingLink : public ble::sim::SensorLink {
public:
    void on_notify(const std::string& uuid, Bytes bytes) override {
        std::lock_guard lock(mu);
        notes.emplace_back(uuid, std::move(bytes));
    }
    void on_link_lost() override {
        std::lock_guard lock(mu);
        ++lost;
    }
    // Returns copies made under the lock, so the result stays unchanged if more notifications
    // arrive.
    std::vector<Bytes> on(const std::string& uuid) {
        std::lock_guard lock(mu);
        std::vector<Bytes> out;
        for (auto& [u, b] : notes)
            if (u == uuid) out.push_back(b);
        return out;
    }
    std::mutex mu;
    std::vector<std::pair<std::string, Bytes>> notes;
    int lost = 0;
};

inline Bytes joined(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// CRC-8, polynomial 0x07, bit by bit.
inline uint8_t crc8_bitwise(const uint8_t* p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07) : static_cast<uint8_t>(crc << 1);
    }
    return crc;
}

// CRC-16/MODBUS, bit by bit.
inline uint16_t modbus_bitwise(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // 0xA001 is polynomial 0x8005 with its bits reversed, which is why this tests the low bit
        // and shifts right.
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

struct Frame {
    uint8_t header;
    Bytes payload;
    bool check_ok;
};

// Splits a byte stream that is nothing but back-to-back frames; stops at a partial one.
inline std::vector<Frame> split_frames(const Bytes& s, bool universal) {
    std::vector<Frame> frames;
    size_t i = 0;
    size_t trailer = universal ? 2 : 1;
    while (i + 2 <= s.size()) {
        size_t n = s[i + 1];
        // A universal frame with n = 3 takes 2 + 3 + 2 = 7 bytes; with 6 left, the tail is dropped
        // without an error.
        if (i + 2 + n + trailer > s.size()) break;
        Frame f{s[i], Bytes(s.begin() + i + 2, s.begin() + i + 2 + n), false};
        if (universal) {
            uint16_t crc = modbus_bitwise(f.payload.data(), n);
            // The checksum covers the payload only, not header or length, and its high byte comes
            // first.
            f.check_ok = s[i + 2 + n] == (crc >> 8) && s[i + 3 + n] == (crc & 0xFF);
        } else {
            f.check_ok = s[i + 2 + n] == crc8_bitwise(f.payload.data(), n);
        }
        frames.push_back(std::move(f));
        i += 2 + n + trailer;
    }
    return frames;
}

inline uint32_t index_of(const Bytes& package, int len = 2) {
    // Low byte first: 0x34, 0x12 after the leading byte give 0x1234. at() throws on a package too
    // short.
    return len == 1 ? package.at(1) : package.at(1) | (package.at(2) << 8);
}

}  // namespace simtest
