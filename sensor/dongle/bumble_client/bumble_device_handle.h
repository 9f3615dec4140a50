#pragma once
// Makes the dongle clients of one discovered device: each client connects through the
// dongle named in the options, with the ATT MTU target the device client passes.
#include <string>

#include "ble/central/gatt_client.h"
#include "sensor/dongle/bumble_client/rudiz_client_bumble.h"

namespace sensor::rudiz_bumble {

// Client argument: the ATT MTU target (int), which the device client sets by device family.
using ble::ATT_MTU_KWARG;

class BumbleDeviceHandle : public ble::DeviceHandle {
public:
    BumbleDeviceHandle(std::string address, BumbleClientOptions options)
        : _address(std::move(address)), _options(std::move(options)) {}
    std::unique_ptr<ble::GattClient> make_client(asio::io_context& loop, const ble::ClientKwargs& kwargs) override;

private:
    std::string _address;
    BumbleClientOptions _options;
};

}  // namespace sensor::rudiz_bumble
