#pragma once
// ACL data packets: the header (connection handle, packet boundary flag, length), cutting
// an L2CAP PDU into packets the controller's buffers take, and putting received fragments
// back together.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ble/hci/defs/hci_packets.h"

namespace ble::hci {

// Packet boundary flags.
inline constexpr uint8_t PB_FIRST_NON_FLUSHABLE = 0x0;
inline constexpr uint8_t PB_CONTINUING = 0x1;
inline constexpr uint8_t PB_FIRST_FLUSHABLE = 0x2;

struct AclData {
    uint16_t handle = 0;  // 12 bits
    uint8_t packet_boundary = 0;
    std::span<const uint8_t> data;
};
// nullopt when the packet is shorter than its header or its length field disagrees.
std::optional<AclData> parse_acl(std::span<const uint8_t> bytes);

// `pdu` in packets of at most `max_data` bytes each: the first marked first
// (non-flushable, as a host sends toward an LE controller), the others continuing.
std::vector<Packet> fragment_acl(uint16_t handle, std::span<const uint8_t> pdu, size_t max_data);

// Puts back the L2CAP PDUs of one connection. A PDU is complete when the bytes received
// reach the length in its basic L2CAP header. A continuation without a start, a start
// while a PDU is open, and fragments running past the announced length drop what was
// collected.
class AclReassembler {
public:
    std::optional<Bytes> feed(uint8_t packet_boundary, std::span<const uint8_t> data);
    // PDUs thrown away as malformed.
    int dropped() const { return _dropped; }

private:
    std::optional<Bytes> complete_if_done();
    Bytes _partial;
    bool _open = false;
    int _dropped = 0;
};

}  // namespace ble::hci
