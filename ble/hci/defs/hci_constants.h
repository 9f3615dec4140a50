#pragma once
// HCI packet kinds, op codes, event codes and limits used by the host and the simulated
// controller (Bluetooth Core Specification, Vol 4, Parts A and E).
#include <cstddef>
#include <cstdint>

namespace ble::hci {

// The H4 packet indicator that precedes every packet on a UART-like byte stream.
enum class PacketType : uint8_t { Command = 0x01, Acl = 0x02, Sco = 0x03, Event = 0x04, Iso = 0x05 };

constexpr uint16_t opcode(uint8_t ogf, uint16_t ocf) { return static_cast<uint16_t>((ogf << 10) | ocf); }

namespace op {
inline constexpr uint16_t DISCONNECT = opcode(0x01, 0x0006);
inline constexpr uint16_t SET_EVENT_MASK = opcode(0x03, 0x0001);
inline constexpr uint16_t RESET = opcode(0x03, 0x0003);
inline constexpr uint16_t READ_LOCAL_VERSION_INFORMATION = opcode(0x04, 0x0001);
inline constexpr uint16_t READ_LOCAL_SUPPORTED_COMMANDS = opcode(0x04, 0x0002);
inline constexpr uint16_t READ_LOCAL_SUPPORTED_FEATURES = opcode(0x04, 0x0003);
inline constexpr uint16_t READ_LOCAL_EXTENDED_FEATURES = opcode(0x04, 0x0004);
inline constexpr uint16_t READ_BUFFER_SIZE = opcode(0x04, 0x0005);
inline constexpr uint16_t READ_BD_ADDR = opcode(0x04, 0x0009);
inline constexpr uint16_t LE_SET_EVENT_MASK = opcode(0x08, 0x0001);
inline constexpr uint16_t LE_READ_BUFFER_SIZE = opcode(0x08, 0x0002);
inline constexpr uint16_t LE_READ_LOCAL_SUPPORTED_FEATURES = opcode(0x08, 0x0003);
inline constexpr uint16_t LE_SET_RANDOM_ADDRESS = opcode(0x08, 0x0005);
inline constexpr uint16_t LE_SET_SCAN_PARAMETERS = opcode(0x08, 0x000B);
inline constexpr uint16_t LE_SET_SCAN_ENABLE = opcode(0x08, 0x000C);
inline constexpr uint16_t LE_CREATE_CONNECTION = opcode(0x08, 0x000D);
inline constexpr uint16_t LE_CREATE_CONNECTION_CANCEL = opcode(0x08, 0x000E);
inline constexpr uint16_t LE_CONNECTION_UPDATE = opcode(0x08, 0x0013);
inline constexpr uint16_t LE_EXTENDED_CREATE_CONNECTION = opcode(0x08, 0x0043);
}  // namespace op

namespace evt {
inline constexpr uint8_t DISCONNECTION_COMPLETE = 0x05;
inline constexpr uint8_t COMMAND_COMPLETE = 0x0E;
inline constexpr uint8_t COMMAND_STATUS = 0x0F;
inline constexpr uint8_t HARDWARE_ERROR = 0x10;
inline constexpr uint8_t NUMBER_OF_COMPLETED_PACKETS = 0x13;
inline constexpr uint8_t LE_META = 0x3E;
// Sub-events of LE_META.
inline constexpr uint8_t LE_CONNECTION_COMPLETE = 0x01;
inline constexpr uint8_t LE_ADVERTISING_REPORT = 0x02;
inline constexpr uint8_t LE_CONNECTION_UPDATE_COMPLETE = 0x03;
inline constexpr uint8_t LE_ENHANCED_CONNECTION_COMPLETE = 0x0A;
}  // namespace evt

inline constexpr uint8_t HCI_SUCCESS = 0x00;
inline constexpr uint8_t HCI_UNKNOWN_HCI_COMMAND_ERROR = 0x01;
inline constexpr uint8_t HCI_UNKNOWN_CONNECTION_IDENTIFIER_ERROR = 0x02;
inline constexpr uint8_t HCI_HARDWARE_FAILURE_ERROR = 0x03;
inline constexpr uint8_t HCI_COMMAND_DISALLOWED_ERROR = 0x0C;
inline constexpr uint8_t HCI_REMOTE_USER_TERMINATED_CONNECTION_ERROR = 0x13;
inline constexpr uint8_t HCI_CONNECTION_TERMINATED_BY_LOCAL_HOST_ERROR = 0x16;

// Largest parameter lengths the length fields allow.
inline constexpr size_t MAX_COMMAND_PARAMETERS = 255;
inline constexpr size_t MAX_EVENT_PARAMETERS = 255;
inline constexpr size_t MAX_ACL_DATA = 65535;

// Supported-commands bit field: 64 octets; bit (octet * 8 + bit) of the integer mask.
inline constexpr size_t SUPPORTED_COMMANDS_OCTETS = 64;

}  // namespace ble::hci
