#pragma once
// A Bluetooth UUID: 16-, 32- or 128-bit, compared and printed in its 128-bit form on the
// Bluetooth Base UUID.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ble::hci {

class Uuid {
public:
    // From its on-air octets (little-endian); nullopt unless 2, 4 or 16 octets.
    static std::optional<Uuid> from_le_bytes(std::span<const uint8_t> bytes);
    static Uuid from_16(uint16_t value);
    // From its 8-4-4-4-12 text (either case); nullopt for anything else.
    static std::optional<Uuid> from_string(std::string_view text);
    // On-air octets: two for a UUID on the Bluetooth Base UUID with a 16-bit value, else 16.
    std::vector<uint8_t> to_le_bytes() const;

    // Lower-case 8-4-4-4-12 text of the full 128-bit value.
    std::string to_string() const;
    bool operator==(const Uuid&) const = default;

private:
    std::array<uint8_t, 16> _be{};  // big-endian: the order of the text
};

}  // namespace ble::hci
