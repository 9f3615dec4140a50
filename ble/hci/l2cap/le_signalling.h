#pragma once
// The LE signalling channel of one link. A peer's Connection Parameter Update Request is
// answered by role: as central the kit accepts it at once and sends the controller an LE
// Connection Update 0.3 s later (clear of the link-layer procedures of the connection's
// first moments, whose collisions hang some controllers), at the shortest interval and
// with the latency and supervision time-out the peer asked for, unless a controller would
// refuse them; as peripheral it rejects.
// At most one update waits per link: a newer request replaces the one still waiting, so a
// peer that keeps asking neither piles up timers nor floods the controller with updates.
// An update still waiting when the link goes down is dropped: controllers reuse handles,
// so it could otherwise reach another device's new link. Loop-bound like the host.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ble/hci/acl/connection.h"
#include "ble/hci/acl/scheduler.h"
#include "ble/hci/host/host.h"

namespace ble::hci {

namespace l2cap {
inline constexpr uint16_t ATT_CID = 0x0004;
inline constexpr uint16_t LE_SIGNALLING_CID = 0x0005;
inline constexpr uint16_t SECURITY_MANAGER_CID = 0x0006;
inline constexpr uint8_t COMMAND_REJECT = 0x01;
inline constexpr uint8_t CONNECTION_PARAMETER_UPDATE_REQUEST = 0x12;
inline constexpr uint8_t CONNECTION_PARAMETER_UPDATE_RESPONSE = 0x13;
inline constexpr uint16_t PARAMETERS_ACCEPTED = 0x0000;
inline constexpr uint16_t PARAMETERS_REJECTED = 0x0001;
inline constexpr uint16_t COMMAND_NOT_UNDERSTOOD = 0x0000;
}  // namespace l2cap

class LeSignalling : public std::enable_shared_from_this<LeSignalling> {
public:
    static constexpr std::chrono::milliseconds PARAMETER_UPDATE_DELAY{300};
    // The interval of every update the kit sends, in units of 1.25 ms (7.5 ms).
    static constexpr uint16_t MIN_INTERVAL_UNITS = 6;

    // Takes the link's signalling channel.
    static std::shared_ptr<LeSignalling> attach(const std::shared_ptr<Connection>& connection,
                                                std::shared_ptr<Host> host, std::shared_ptr<Scheduler> scheduler);

    size_t pending_updates() const { return _pending ? 1 : 0; }

private:
    LeSignalling(std::weak_ptr<Connection> connection, std::shared_ptr<Host> host, std::shared_ptr<Scheduler> scheduler);
    void on_frame(std::span<const uint8_t> frame);
    static bool applicable(uint16_t latency, uint16_t timeout);
    void on_parameter_update_request(uint8_t identifier, std::span<const uint8_t> data);
    void respond(uint8_t code, uint8_t identifier, const std::vector<uint8_t>& data);
    void issue_update(uint16_t latency, uint16_t timeout);

    std::weak_ptr<Connection> _connection;
    std::shared_ptr<Host> _host;
    std::shared_ptr<Scheduler> _scheduler;
    std::unique_ptr<DelayedCall> _pending;
};

}  // namespace ble::hci
