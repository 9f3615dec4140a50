/*
 * Cuts incoming chunks of any size into whole packets and turns an outgoing packet into its byte
 * form. A packet split over several chunks is resumed from _have_type, _type and _buf, so feed
 * needs the chunks in stream order. The indicator picks a header shape, the header gives the total
 * length, and the packet goes to the callback once that many bytes are there.
 */
#include "ble/hci/transport/h4_framer.h"

#include <algorithm>
#include <cstdio>

namespace ble::hci {

namespace {
// Header length of each packet kind and where its parameter length sits.
struct HeaderShape {
    size_t header;
    size_t length_at;
    bool wide;        // 16-bit length
    uint16_t mask;    // bits of the length field that count
};

bool shape_of(uint8_t indicator, HeaderShape& shape) {
    switch (static_cast<PacketType>(indicator)) {
    case PacketType::Command: shape = {3, 2, false, 0xFF}; return true;
    case PacketType::Acl: shape = {4, 2, true, 0xFFFF}; return true;
    case PacketType::Sco: shape = {3, 2, false, 0xFF}; return true;
    case PacketType::Event: shape = {2, 1, false, 0xFF}; return true;
    // The mask drops the top two bits of the field: 0x4005 counts as length 5.
    case PacketType::Iso: shape = {4, 2, true, 0x3FFF}; return true;
    }
    return false;
}
}  // namespace

// Sets total, header included, only when it returns true. An ACL length of 1B 00 is read low byte
// first as 27, so total is 4 + 27 = 31.
bool H4Framer::header_complete(size_t& total) const {
    HeaderShape shape{};
    shape_of(static_cast<uint8_t>(_type), shape);
    if (_buf.size() < shape.header) return false;
    size_t len = _buf[shape.length_at];
    if (shape.wide) len |= static_cast<size_t>(_buf[shape.length_at + 1]) << 8;
    total = shape.header + (len & shape.mask);
    return true;
}

bool H4Framer::feed(std::span<const uint8_t> bytes, const std::function<void(Packet)>& on_packet) {
    if (!_error.empty()) return false;
    size_t at = 0;
    while (at < bytes.size()) {
        HeaderShape shape{};
        if (!_have_type) {
            const uint8_t byte = bytes[at++];
            if (!shape_of(byte, shape)) {
                char text[64];
                std::snprintf(text, sizeof text, "unknown H4 packet indicator 0x%02X", byte);
                _error = text;
                return false;
            }
            _type = static_cast<PacketType>(byte);
            _have_type = true;
            _buf.clear();
            continue;
        }
        // Copies as much as the header, then the rest of the packet, asks for at once.
        size_t total = 0;
        size_t wanted;
        // wanted is at least 1 on both paths, since a finished packet was already handed over and
        // _have_type cleared; so each pass consumes input.
        if (header_complete(total)) {
            wanted = total - _buf.size();
        } else {
            shape_of(static_cast<uint8_t>(_type), shape);
            wanted = shape.header - _buf.size();
        }
        const size_t take = std::min(wanted, bytes.size() - at);
        _buf.insert(_buf.end(), bytes.begin() + static_cast<ptrdiff_t>(at),
                    bytes.begin() + static_cast<ptrdiff_t>(at + take));
        at += take;
        // Checked again because the bytes just copied may complete the header. A command with
        // length 0 is whole at 3 bytes and goes out without waiting for another byte.
        if (header_complete(total)) {
            if (_buf.size() == total) {
                on_packet(Packet{_type, std::move(_buf)});
                _buf = {};
                _have_type = false;
            } else {
                _buf.reserve(total);
            }
        }
    }
    return true;
}

Bytes h4_encode(const Packet& packet) {
    Bytes out;
    out.reserve(packet.bytes.size() + 1);
    out.push_back(static_cast<uint8_t>(packet.type));
    out.insert(out.end(), packet.bytes.begin(), packet.bytes.end());
    return out;
}

}  // namespace ble::hci
