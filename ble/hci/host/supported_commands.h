#pragma once
// Where each command the host cares about sits in the controller's supported-commands bit
// field (Core Specification, Vol 4, Part E, 6.27): octet and bit.
#include <array>
#include <cstdint>
#include <optional>

#include "ble/hci/defs/hci_constants.h"

namespace ble::hci {

using SupportedCommands = std::array<uint8_t, SUPPORTED_COMMANDS_OCTETS>;

struct SupportedCommandBit {
    uint8_t octet;
    uint8_t bit;
};

constexpr std::optional<SupportedCommandBit> supported_command_bit(uint16_t opcode) {
    switch (opcode) {
    case op::READ_LOCAL_EXTENDED_FEATURES: return SupportedCommandBit{14, 6};
    case op::READ_BD_ADDR: return SupportedCommandBit{15, 1};
    case op::LE_SET_EVENT_MASK: return SupportedCommandBit{25, 0};
    case op::LE_CREATE_CONNECTION: return SupportedCommandBit{26, 4};
    case op::LE_EXTENDED_CREATE_CONNECTION: return SupportedCommandBit{37, 7};
    default: return std::nullopt;
    }
}

inline bool supports(const SupportedCommands& mask, uint16_t opcode) {
    auto bit = supported_command_bit(opcode);
    return bit && (mask[bit->octet] >> bit->bit) & 1;
}

}  // namespace ble::hci
