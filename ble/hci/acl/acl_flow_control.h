#pragma once
// Sends ACL packets only while the controller has buffers for them: one credit per packet,
// given back by Number Of Completed Packets, and for a connection that ends, every packet
// of it still in the controller (the controller drops them).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>

#include "ble/hci/defs/hci_packets.h"

namespace ble::hci {

class AclFlowControl {
public:
    explicit AclFlowControl(std::function<void(const Packet&)> send) : _send(std::move(send)) {}

    void set_capacity(int buffers);
    void send(uint16_t handle, Packet packet);
    void on_completed(uint16_t handle, int count);
    // Drops the connection's queued packets and takes back the credits of those in flight.
    void on_disconnected(uint16_t handle);

    int credits() const { return _credits; }
    size_t queued() const { return _queue.size(); }

private:
    void pump();

    std::function<void(const Packet&)> _send;
    int _credits = 1;
    std::deque<std::pair<uint16_t, Packet>> _queue;
    std::map<uint16_t, int> _in_flight;
};

}  // namespace ble::hci
