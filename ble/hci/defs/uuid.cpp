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
    u._be = BASE_UUID;
    // A short UUID fills the first four octets of the base, most significant first.
    std::reverse_copy(bytes.begin(), bytes.end(), u._be.begin() + (4 - static_cast<ptrdiff_t>(bytes.size())));
    return u;
}

Uuid Uuid::from_16(uint16_t value) {
    const uint8_t le[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
    return *from_le_bytes(le);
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
