#pragma once
// Devices heard through a dongle connect through whichever dongle their connection is
// lent: the client arguments name it ("cfg"), not the dongle that happened to scan.
#include <memory>
#include <optional>
#include <string>

#include "ble/central/central.h"
#include "ble/central/gatt_client.h"

namespace sensor {
class EventLoop;
}

namespace sensor {

class DongleDeviceHandle : public ble::DeviceHandle {
public:
    DongleDeviceHandle(std::string address, std::optional<std::string> name)
        : _address(std::move(address)), _name(std::move(name)) {}
    // Needs "cfg" (the lent dongle's BumbleTransportCfg); "att_mtu" (int) when given.
    std::unique_ptr<ble::GattClient> make_client(asio::io_context& loop, const ble::ClientKwargs& kwargs) override;

private:
    std::string _address;
    std::optional<std::string> _name;
};

// The central of one lent dongle whose discovered devices connect as above.
std::shared_ptr<ble::Central> dongle_scan_central(std::string spec, std::shared_ptr<EventLoop> loop);

}  // namespace sensor
