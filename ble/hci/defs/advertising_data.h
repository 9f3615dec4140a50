#pragma once
// Advertising and scan response data: a sequence of AD structures, [length][type][data],
// parsed with every length checked. A zero length ends the significant part; a structure
// whose length runs past the end is dropped with everything after it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ble/hci/defs/hci_packets.h"
#include "ble/hci/defs/uuid.h"

namespace ble::hci {

class AdvertisingData {
public:
    // AD type numbers (Bluetooth Assigned Numbers, common data types).
    static constexpr uint8_t FLAGS = 0x01;
    static constexpr uint8_t INCOMPLETE_LIST_OF_16_BIT_SERVICE_CLASS_UUIDS = 0x02;
    static constexpr uint8_t COMPLETE_LIST_OF_16_BIT_SERVICE_CLASS_UUIDS = 0x03;
    static constexpr uint8_t INCOMPLETE_LIST_OF_32_BIT_SERVICE_CLASS_UUIDS = 0x04;
    static constexpr uint8_t COMPLETE_LIST_OF_32_BIT_SERVICE_CLASS_UUIDS = 0x05;
    static constexpr uint8_t INCOMPLETE_LIST_OF_128_BIT_SERVICE_CLASS_UUIDS = 0x06;
    static constexpr uint8_t COMPLETE_LIST_OF_128_BIT_SERVICE_CLASS_UUIDS = 0x07;
    static constexpr uint8_t SHORTENED_LOCAL_NAME = 0x08;
    static constexpr uint8_t COMPLETE_LOCAL_NAME = 0x09;
    static constexpr uint8_t TX_POWER_LEVEL = 0x0A;
    static constexpr uint8_t SERVICE_DATA = 0x16;  // 16-bit UUID
    static constexpr uint8_t MANUFACTURER_SPECIFIC_DATA = 0xFF;

    using ManufacturerData = std::pair<uint16_t, Bytes>;  // company identifier, data
    using ServiceData = std::pair<Uuid, Bytes>;
    // The decoded value of one structure. Absent types give monostate; a structure too
    // short for its type's shape, or of a type without a decoding, gives its raw octets.
    using Value = std::variant<std::monostate, std::string, ManufacturerData, ServiceData, std::vector<Uuid>, Bytes>;

    AdvertisingData() = default;
    static AdvertisingData parse(std::span<const uint8_t> bytes);
    // Appends the structures of `other` (scan response data after advertising data).
    void append(const AdvertisingData& other);

    // The first structure of `type`, decoded.
    Value get(uint8_t type) const;
    const std::vector<std::pair<uint8_t, Bytes>>& structures() const { return _structures; }

private:
    std::vector<std::pair<uint8_t, Bytes>> _structures;
};

}  // namespace ble::hci
