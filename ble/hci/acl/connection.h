#pragma once
// One LE link: its handle, role, peer and parameters, and the L2CAP frames it carries.
// Loop-bound like the host.
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "ble/hci/defs/hci_packets.h"

namespace ble::hci {

enum class Role : uint8_t { Central = 0, Peripheral = 1 };

struct LinkParameters {
    double connection_interval = 0;   // ms
    uint16_t peripheral_latency = 0;  // connection events
    double supervision_timeout = 0;   // ms
};

// What the host asks for when it creates a connection.
struct ConnectionPreferences {
    double connection_interval_min = 7.5;  // ms
    double connection_interval_max = 7.5;  // ms
    uint16_t max_latency = 0;
    double supervision_timeout = 3000;  // ms
    // The kit's default: the shortest interval, so connection events come as often as
    // possible, no latency, 3 s supervision time-out.
    static ConnectionPreferences defaults() { return {}; }
};

class Connection {
public:
    using FrameSender = std::function<void(uint16_t handle, Bytes l2cap_frame)>;

    Connection(uint16_t handle, Role role, uint8_t peer_address_type, BdAddr peer_address, LinkParameters parameters,
               FrameSender send);

    uint16_t handle() const { return _handle; }
    Role role() const { return _role; }
    const BdAddr& peer_address() const { return _peer; }
    uint8_t peer_address_type() const { return _peer_type; }
    // "AA:BB:CC:DD:EE:FF", with "/P" for a public address.
    std::string peer_address_text() const;
    const LinkParameters& parameters() const { return _parameters; }
    // Tells every parameters listener, in the order added.
    void set_parameters(LinkParameters p) {
        _parameters = p;
        for (const auto& listener : std::vector(_on_parameters)) listener(_parameters);
    }
    void add_parameters_listener(std::function<void(const LinkParameters&)> listener) {
        _on_parameters.push_back(std::move(listener));
    }
    bool is_up() const { return _up; }

    // ATT MTU of the link: 23 until an exchange agrees on more.
    uint16_t att_mtu = 23;

    // Sends an L2CAP basic frame on channel `cid`; nothing once the link is down.
    void send_pdu(uint16_t cid, std::span<const uint8_t> payload);
    // Received L2CAP frames of channel `cid` go to `handler` (replacing any earlier one).
    // Frames of a channel without a handler are kept (at most UNCLAIMED_FRAMES over the
    // link's life) and go to its handler when it is set: a peer may speak first, its MTU
    // exchange or parameter request landing before the layers above took the new link,
    // and it waits for their answer.
    void set_channel_handler(uint16_t cid, std::function<void(std::span<const uint8_t>)> handler);
    static constexpr size_t UNCLAIMED_FRAMES = 8;
    // Called once when the link goes down, with the HCI reason code; in the order added.
    void add_disconnection_listener(std::function<void(uint8_t reason)> listener) {
        _on_down.push_back(std::move(listener));
    }

    // The connection layer's entry points.
    void deliver_pdu(std::span<const uint8_t> frame);
    void link_down(uint8_t reason);

private:
    uint16_t _handle;
    Role _role;
    uint8_t _peer_type;
    BdAddr _peer;
    LinkParameters _parameters;
    FrameSender _send;
    bool _up = true;
    std::map<uint16_t, std::function<void(std::span<const uint8_t>)>> _channels;
    std::vector<std::pair<uint16_t, Bytes>> _unclaimed;  // channel, payload
    size_t _unclaimed_seen = 0;
    std::vector<std::function<void(uint8_t)>> _on_down;
    std::vector<std::function<void(const LinkParameters&)>> _on_parameters;
};

}  // namespace ble::hci
