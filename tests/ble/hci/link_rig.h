/*
 * Extends the HCI rig for tests that need a link: the constructor finishes power-on before it
 * creates the connection manager on the device's host, and connect() then reaches the first
 * advertiser.
 */
#pragma once
// A powered-on host with its connection layer over the simulated controller.
#include "ble/hci/acl/connection_manager.h"
#include "ble/hci/host/device.h"
#include "tests/ble/hci/hci_rig.h"

#include <thread>

namespace hcitest {

struct LinkRig : HciRig {
    explicit LinkRig(ble::sim::SimControllerOptions options = {}) : HciRig(std::move(options)) {
        device = host.on_loop([&] {
            return ble::hci::Device::from_config_with_hci(ble::hci::DeviceConfiguration{}, transport);
        });
        host.run(device->power_on());
        manager = host.on_loop([&] { return ble::hci::ConnectionManager::create(device->host()); });
    }
    // The controller's first advertiser.
    ble::hci::BdAddr sensor_address() { return controller().advertisers().at(0).address_le; }
    // at(0) throws on an empty list, so connect() needs a controller with at least one advertiser.
    uint8_t sensor_address_type() { return controller().advertisers().at(0).address_type; }

    // Blocks the calling thread until the connection is made, so it must not be called from the
    // host loop itself.
    std::shared_ptr<ble::hci::Connection> connect() {
        return host.run(manager->connect(sensor_address(), sensor_address_type()));
    }

    std::shared_ptr<ble::hci::Device> device;
    std::shared_ptr<ble::hci::ConnectionManager> manager;
};

}  // namespace hcitest
