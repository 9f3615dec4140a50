/*
 * Frames outgoing payloads for one link and routes incoming frames to the handler of their
 * channel. A payload that arrives before its handler waits in _unclaimed until set_channel_handler
 * replays it. link_down is final: nothing sets _up again, and later sends do nothing.
 */
#include "ble/hci/acl/connection.h"

#include "ble/hci/defs/byte_reader.h"

namespace ble::hci {

Connection::Connection(uint16_t handle, Role role, uint8_t peer_address_type, BdAddr peer_address,
                       LinkParameters parameters, FrameSender send)
    : _handle(handle),
      _role(role),
      _peer_type(peer_address_type),
      _peer(peer_address),
      _parameters(parameters),
      _send(std::move(send)) {}

std::string Connection::peer_address_text() const { return address_text(_peer, _peer_type); }

void Connection::send_pdu(uint16_t cid, std::span<const uint8_t> payload) {
    // The length field has 16 bits, so a longer payload cannot be framed and is dropped silently.
    if (!_up || payload.size() > 0xFFFF) return;
    Bytes frame;
    frame.reserve(4 + payload.size());
    put_u16(frame, static_cast<uint16_t>(payload.size()));
    put_u16(frame, cid);
    frame.insert(frame.end(), payload.begin(), payload.end());
    _send(_handle, std::move(frame));
}

void Connection::deliver_pdu(std::span<const uint8_t> frame) {
    ByteReader r(frame);
    auto length = r.u16();
    auto cid = r.u16();
    if (!length || !cid || r.remaining() != *length) return;
    auto it = _channels.find(*cid);
    if (it != _channels.end() && it->second) {
        it->second(r.rest());
        return;
    }
    // The counter never falls, so replaying kept frames does not make room for more.
    if (_unclaimed_seen++ < UNCLAIMED_FRAMES) _unclaimed.emplace_back(*cid, Bytes(r.rest().begin(), r.rest().end()));
}

void Connection::set_channel_handler(uint16_t cid, std::function<void(std::span<const uint8_t>)> handler) {
    _channels[cid] = std::move(handler);
    std::vector<Bytes> kept;
    for (auto it = _unclaimed.begin(); it != _unclaimed.end();) {
        if (it->first != cid) {
            ++it;
            continue;
        }
        kept.push_back(std::move(it->second));
        it = _unclaimed.erase(it);
    }
    // Replay works from a separate list and looks the handler up each time, because a handler may
    // replace itself or bring the link down.
    for (const auto& payload : kept) {
        auto it = _channels.find(cid);
        if (it == _channels.end() || !it->second || !_up) return;
        it->second(payload);
    }
}

void Connection::link_down(uint8_t reason) {
    if (!_up) return;
    // Cleared before the listeners run, so a send from one of them does nothing and a nested
    // link_down returns at once.
    _up = false;
    _unclaimed.clear();
    auto listeners = std::move(_on_down);
    _on_down.clear();
    for (auto& listener : listeners) listener(reason);
}

}  // namespace ble::hci
