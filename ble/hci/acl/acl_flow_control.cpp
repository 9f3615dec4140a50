/*
 * Queues outgoing packets in one order shared by all connections and hands them on while credits
 * last. Spending happens only in pump, which runs after each change to the queue or the credits.
 */
#include "ble/hci/acl/acl_flow_control.h"

#include <algorithm>

namespace ble::hci {

void AclFlowControl::set_capacity(int buffers) {
    _credits = std::max(1, buffers);
    _in_flight.clear();
    pump();
}

void AclFlowControl::send(uint16_t handle, Packet packet) {
    _queue.emplace_back(handle, std::move(packet));
    pump();
}

void AclFlowControl::on_completed(uint16_t handle, int count) {
    auto it = _in_flight.find(handle);
    if (it == _in_flight.end()) return;  // a stale report must not mint credits
    // With 3 in flight, a report of 5 gives back 3.
    const int given_back = std::min(count, it->second);
    it->second -= given_back;
    _credits += given_back;
    pump();
}

void AclFlowControl::on_disconnected(uint16_t handle) {
    // Purged before pump runs, which could otherwise spend the freed credits on the ended
    // connection.
    std::erase_if(_queue, [handle](const auto& entry) { return entry.first == handle; });
    if (auto it = _in_flight.find(handle); it != _in_flight.end()) {
        _credits += it->second;
        _in_flight.erase(it);
    }
    pump();
}

void AclFlowControl::pump() {
    while (_credits > 0 && !_queue.empty()) {
        auto [handle, packet] = std::move(_queue.front());
        _queue.pop_front();
        --_credits;
        ++_in_flight[handle];
        _send(packet);
    }
}

}  // namespace ble::hci
