/*
 * Converts between L2CAP PDUs and ACL packets in both directions. Outgoing PDUs are cut by
 * fragment_acl; for incoming packets, parse_acl yields the boundary flag and data that feed takes.
 * The parsed data is a span that owns nothing, whereas feed copies what it collects.
 */
#include "ble/hci/acl/acl_packet.h"

#include <algorithm>
#include <utility>

#include "ble/hci/defs/byte_reader.h"

namespace ble::hci {

namespace {
constexpr size_t L2CAP_HEADER = 4;
}

std::optional<AclData> parse_acl(std::span<const uint8_t> bytes) {
    ByteReader r(bytes);
    auto handle_flags = r.u16();
    auto length = r.u16();
    if (!handle_flags || !length || r.remaining() != *length) return std::nullopt;
    return AclData{static_cast<uint16_t>(*handle_flags & 0x0FFF), static_cast<uint8_t>((*handle_flags >> 12) & 0x3),
                   r.rest()};
}

std::vector<Packet> fragment_acl(uint16_t handle, std::span<const uint8_t> pdu, size_t max_data) {
    std::vector<Packet> packets;
    // A limit of zero would make n zero and the loop endless.
    max_data = std::max<size_t>(1, max_data);
    size_t offset = 0;
    // The body runs at least once, so an empty PDU still gives one packet; 60 bytes with a limit
    // of 27 give 27, 27 and 6.
    do {
        const size_t n = std::min(max_data, pdu.size() - offset);
        const uint8_t pb = offset == 0 ? PB_FIRST_NON_FLUSHABLE : PB_CONTINUING;
        Packet p{PacketType::Acl, {}};
        // Handle 0x0040 in a continuing packet becomes 0x1040.
        put_u16(p.bytes, static_cast<uint16_t>((handle & 0x0FFF) | (pb << 12)));
        put_u16(p.bytes, static_cast<uint16_t>(n));
        p.bytes.insert(p.bytes.end(), pdu.begin() + offset, pdu.begin() + offset + n);
        packets.push_back(std::move(p));
        offset += n;
    } while (offset < pdu.size());
    return packets;
}

std::optional<Bytes> AclReassembler::feed(uint8_t packet_boundary, std::span<const uint8_t> data) {
    if (packet_boundary == PB_CONTINUING) {
        if (!_open) {
            ++_dropped;
            return std::nullopt;
        }
    } else {
        if (_open) ++_dropped;
        _partial.clear();
        _open = true;
    }
    _partial.insert(_partial.end(), data.begin(), data.end());
    return complete_if_done();
}

std::optional<Bytes> AclReassembler::complete_if_done() {
    if (_partial.size() < L2CAP_HEADER) return std::nullopt;
    // The length is little-endian and excludes the header: 05 00 announces 5 bytes, so the PDU is
    // complete at 9.
    const size_t total = L2CAP_HEADER + (_partial[0] | (_partial[1] << 8));
    if (_partial.size() < total) return std::nullopt;
    _open = false;
    if (_partial.size() > total) {
        ++_dropped;
        _partial.clear();
        return std::nullopt;
    }
    return std::exchange(_partial, {});
}

}  // namespace ble::hci
