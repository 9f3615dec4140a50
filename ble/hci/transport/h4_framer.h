#pragma once
// Cuts an H4 byte stream (packet indicator, then the packet) into packets. Lengths come
// from each packet's own header; an unknown indicator breaks the stream for good, since
// nothing after it can be trusted to start a packet.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "ble/hci/defs/hci_packets.h"

namespace ble::hci {

class H4Framer {
public:
    // False once the stream is broken; `error()` says why.
    bool feed(std::span<const uint8_t> bytes, const std::function<void(Packet)>& on_packet);
    const std::string& error() const { return _error; }

private:
    bool header_complete(size_t& total) const;
    bool _have_type = false;
    PacketType _type = PacketType::Event;
    Bytes _buf;
    std::string _error;
};

// The H4 form of `packet`: indicator, then the packet.
Bytes h4_encode(const Packet& packet);

}  // namespace ble::hci
