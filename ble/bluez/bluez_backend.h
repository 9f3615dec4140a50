#pragma once
// The backend's pieces behind ble::Central, for the files of this folder.
#include <memory>
#include <string>

#include "ble/bluez/bluez_bus.h"
#include "ble/bluez/bluez_central.h"
#include "ble/central/central.h"

namespace ble::bluez {

// Discovers through one adapter for the asked time; the settings' service UUIDs become the
// adapter's discovery filter.
std::unique_ptr<ble::Scanner> make_scanner(std::shared_ptr<BluezBus> bus, std::string adapter, BluezTiming timing,
                                           ble::ScannerSettings settings);

// The handle a discovered device makes its GATT clients with.
std::shared_ptr<ble::DeviceHandle> make_device_handle(std::shared_ptr<BluezBus> bus, std::string device_path,
                                                      std::string address, BluezTiming timing);

}  // namespace ble::bluez
