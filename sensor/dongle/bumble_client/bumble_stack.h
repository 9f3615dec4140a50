#pragma once
// The host pieces every client on one dongle shares: the powered device over the dongle's
// transport and its connection layer. Made once per transport, on the transport's loop,
// the first time a client connects through it; later clients on that dongle reuse it.
#include <asio/awaitable.hpp>

#include <memory>

#include "ble/hci/acl/connection_manager.h"
#include "ble/hci/acl/scheduler.h"
#include "ble/hci/host/device.h"
#include "ble/hci/transport/transport.h"

namespace sensor::rudiz_bumble {

class BumbleStack {
public:
    // The stack of `transport`, powered on at its first use. Runs on the transport's loop.
    static asio::awaitable<std::shared_ptr<BumbleStack>> for_transport(std::shared_ptr<ble::hci::Transport> transport);

    const std::shared_ptr<ble::hci::Device>& device() const { return _device; }
    const std::shared_ptr<ble::hci::ConnectionManager>& connections() const { return _connections; }
    const std::shared_ptr<ble::hci::Transport>& transport() const { return _transport; }

private:
    BumbleStack() = default;
    std::shared_ptr<ble::hci::Transport> _transport;
    std::shared_ptr<ble::hci::Device> _device;
    std::shared_ptr<ble::hci::ConnectionManager> _connections;
};

}  // namespace sensor::rudiz_bumble
