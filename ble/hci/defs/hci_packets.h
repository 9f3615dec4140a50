#pragma once
// HCI command and event packets (without the H4 indicator) and the parsed forms of the
// events the host acts on. Every parser checks the lengths of what it is given and
// answers nullopt for a packet that does not hold what its header claims.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ble/hci/defs/hci_constants.h"

namespace ble::hci {

using Bytes = std::vector<uint8_t>;

struct Packet {
    PacketType type = PacketType::Event;
    Bytes bytes;  // the packet after its indicator: header and parameters
};

struct Command {
    uint16_t opcode = 0;
    Bytes parameters;
    // Op code (little-endian), parameter length, parameters. Parameters are cut at 255.
    Packet to_packet() const;
};

struct Event {
    uint8_t code = 0;
    Bytes parameters;
    static std::optional<Event> parse(std::span<const uint8_t> bytes);
    Packet to_packet() const;
};

struct CommandComplete {
    uint8_t num_hci_command_packets = 0;
    uint16_t opcode = 0;
    Bytes return_parameters;  // the first byte is the status for every command the host sends
    uint8_t status() const { return return_parameters.empty() ? HCI_SUCCESS : return_parameters[0]; }
};
std::optional<CommandComplete> parse_command_complete(const Event& event);

struct CommandStatus {
    uint8_t status = 0;
    uint8_t num_hci_command_packets = 0;
    uint16_t opcode = 0;
};
std::optional<CommandStatus> parse_command_status(const Event& event);

using BdAddr = std::array<uint8_t, 6>;  // as on the air: least significant octet first

// "AA:BB:CC:DD:EE:FF" (most significant first), with "/P" after a public address.
std::string address_text(const BdAddr& address, uint8_t address_type);

enum class AdvEventType : uint8_t { AdvInd = 0, AdvDirectInd = 1, AdvScanInd = 2, AdvNonconnInd = 3, ScanRsp = 4 };

struct AdvertisingReport {
    uint8_t event_type = 0;
    uint8_t address_type = 0;
    BdAddr address{};
    Bytes data;
    int8_t rssi = 0;
};
// The reports of one LE Advertising Report event (LE Meta sub-event 0x02), each report's
// fields in sequence; nullopt when the event is not one or its lengths do not add up.
std::optional<std::vector<AdvertisingReport>> parse_le_advertising_reports(const Event& event);

}  // namespace ble::hci
