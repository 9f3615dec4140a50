#pragma once
// The open transports of the process, by dongle spec. A dongle's transport is opened on
// the loop of the first scan or connection through it and stays there, shared by the
// scanners and clients on that dongle, until the worker discards it or exits.
#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ble/hci/transport/transport.h"
#include "sensor/dongle/rudiz_bumble/transport_cfg.h"

namespace sensor::rudiz_bumble {

class TransportCache {
public:
    std::shared_ptr<ble::hci::Transport> get(const std::string& spec) const;
    void put(const std::string& spec, std::shared_ptr<ble::hci::Transport> transport);
    // Takes the entry out; null when there is none.
    std::shared_ptr<ble::hci::Transport> take(const std::string& spec);
    // Takes the entry out only while it is still `transport`; says whether it did.
    bool take_if(const std::string& spec, const std::shared_ptr<ble::hci::Transport>& transport);
    std::vector<std::pair<std::string, std::shared_ptr<ble::hci::Transport>>> snapshot() const;
    size_t size() const;
    void clear();

private:
    mutable std::mutex _mu;
    std::map<std::string, std::shared_ptr<ble::hci::Transport>> _entries;
};

// The process's cache.
TransportCache& transports();

// The transport cached under the text of `cfg`, or a new one opened on the calling loop
// and cached. A cached transport that was lost (the dongle unplugged, or its pipe failed)
// is taken out and closed first, so the device is opened afresh and not left claimed by
// the dead one. Only host mode is offered: this kit never runs a virtual controller.
asio::awaitable<std::shared_ptr<ble::hci::Transport>> start_transport(BumbleTransportCfg cfg, bool host_mode);

// Replaces how a USB spec is opened (libusb by default), for tests.
using UsbOpener = std::function<std::shared_ptr<ble::hci::Transport>(const std::string& spec)>;
void set_usb_opener(UsbOpener opener);

}  // namespace sensor::rudiz_bumble
