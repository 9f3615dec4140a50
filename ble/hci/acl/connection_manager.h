#pragma once
// The host's LE links: creates connections (LE Create Connection, or the extended command
// where the controller offers it), keeps the registry by handle, sends L2CAP frames as ACL
// packets under the controller's buffer credits and puts received fragments back
// together, and reports links going down with their reason. Loop-bound like the host.
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "ble/hci/acl/acl_flow_control.h"
#include "ble/hci/acl/acl_packet.h"
#include "ble/hci/acl/connection.h"
#include "ble/hci/host/host.h"
#include "sensor/base/common_tools/future.h"

namespace ble::hci {

class ConnectTimeoutError : public std::runtime_error {
public:
    ConnectTimeoutError() : std::runtime_error("connection not established in time") {}
};

class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
public:
    static constexpr std::chrono::seconds CONNECT_TIMEOUT{10};
    // Scan interval and window of the initiator, in units of 0.625 ms (60 ms and 30 ms).
    static constexpr uint16_t INITIATOR_SCAN_INTERVAL = 0x0060;
    static constexpr uint16_t INITIATOR_SCAN_WINDOW = 0x0030;

    static std::shared_ptr<ConnectionManager> create(std::shared_ptr<Host> host);

    // Connects to a peer as central. After `timeout` the attempt is cancelled at the
    // controller and ConnectTimeoutError raised; a refusal raises HciError. One attempt at
    // a time, as the controller allows.
    asio::awaitable<std::shared_ptr<Connection>> connect(BdAddr peer, uint8_t peer_address_type,
                                                         ConnectionPreferences preferences = ConnectionPreferences::defaults(),
                                                         std::chrono::nanoseconds timeout = CONNECT_TIMEOUT);
    // Asks the controller to end the link; its end is reported like any other.
    asio::awaitable<void> disconnect(uint16_t handle, uint8_t reason = HCI_REMOTE_USER_TERMINATED_CONNECTION_ERROR);

    std::shared_ptr<Connection> find(uint16_t handle) const;
    size_t size() const { return _connections.size(); }
    // Every new link, before a waiting connect gets it.
    void set_connection_listener(std::function<void(const std::shared_ptr<Connection>&)> listener) {
        _on_connection = std::move(listener);
    }

    const std::shared_ptr<Host>& host() const { return _host; }
    const AclFlowControl& flow_control() const { return _flow; }
    // Fragments thrown away as malformed, over every link.
    int dropped_fragments() const { return _dropped_fragments; }

private:
    explicit ConnectionManager(std::shared_ptr<Host> host);
    void attach();
    void on_acl(const Packet& packet);
    void on_event(const Event& event);
    void on_connection_complete(std::span<const uint8_t> parameters, bool enhanced);
    void on_disconnection_complete(const Event& event);
    void on_transport_lost();
    // Ends every link with `reason` and fails a connect still waiting with `attempt_failure`.
    void end_every_link(uint8_t reason, std::exception_ptr attempt_failure);
    void end_link(uint16_t handle, uint8_t reason);
    void on_completed_packets(const Event& event);
    void on_connection_update_complete(std::span<const uint8_t> parameters);
    void send_frame(uint16_t handle, Bytes frame);
    Command create_connection_command(BdAddr peer, uint8_t type, const ConnectionPreferences& p) const;

    std::shared_ptr<Host> _host;
    AclFlowControl _flow;
    std::map<uint16_t, std::shared_ptr<Connection>> _connections;
    std::map<uint16_t, AclReassembler> _reassemblers;
    std::optional<sensor::Future<std::shared_ptr<Connection>>> _pending;
    std::function<void(const std::shared_ptr<Connection>&)> _on_connection;
    int _dropped_fragments = 0;
};

}  // namespace ble::hci
