/*
 * Converts UUIDs between on-air octets, text and one stored 128-bit big-endian form. Short UUIDs
 * are expanded onto the base UUID when read, so a 16-bit UUID equals its full-length spelling.
 * Writing reverses this and picks the two-octet form when the stored value allows it.
 */
#include "ble/hci/defs/uuid.h"

#include <algorithm>
#include <cstdio>

namespace ble::hci {

namespace {
// 00000000-0000-1000-8000-00805F9B34FB
constexpr std::array<uint8_t, 16> BASE_UUID{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
}  // namespace

std::optional<Uuid> Uuid::from_le_bytes(std::span<const uint8_t> bytes) {
    Uuid u;
    if (bytes.size() == 16) {
        std::reverse_copy(bytes.begin(), bytes.end(), u._be.begin());
        return u;
    }
    if (bytes.size() != 2 && bytes.size() != 4) return std::nullopt;
    // Two octets land at offset 2 and four at offset 0. On-air 02 29 therefore gives 00 00 29 02
    // followed by the rest of the base.
    u._be = BASE_UUID;
    // A short UUID fills the first four octets of the base, most significant first.
    std::reverse_copy(bytes.begin(), bytes.end(), u._be.begin() + (4 - static_cast<ptrdiff_t>(bytes.size())));
    return u;
}

Uuid Uuid::from_16(uint16_t value) {
    const uint8_t le[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
    // The span has two octets, a size from_le_bytes accepts, so the result holds a value.
    return *from_le_bytes(le);
}

std::optional<Uuid> Uuid::from_string(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid u;
    size_t octet = 0;
    for (size_t i = 0; i < text.size();) {
        // The groups between hyphens have even lengths, so a pair of digits does not straddle one
        // of these positions. A hyphen anywhere else fails as a digit.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int high = nibble(text[i]), low = i + 1 < text.size() ? nibble(text[i + 1]) : -1;
        if (high < 0 || low < 0 || octet >= 16) return std::nullopt;
        u._be[octet++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    if (octet != 16) return std::nullopt;
    return u;
}

std::vector<uint8_t> Uuid::to_le_bytes() const {
    // The first two octets must be zero for the value to fit 16 bits. A 32-bit value such as
    // 0x12345678 on the base is written as all 16 octets.
    if (_be[0] == 0 && _be[1] == 0 && std::equal(_be.begin() + 4, _be.end(), BASE_UUID.begin() + 4))
        return {_be[3], _be[2]};
    return std::vector<uint8_t>(_be.rbegin(), _be.rend());
}

std::string Uuid::to_string() const {
    char text[40];
    const auto& b = _be;
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                  b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

}  // namespace ble::hci
