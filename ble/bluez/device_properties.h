#pragma once
// What a scan reports, read from the properties of a BlueZ Device1 object. Every value
// comes from the air through BlueZ: a property of an unexpected type is left out.
#include <optional>
#include <string>

#include "ble/bluez/bluez_bus.h"
#include "ble/central/advertisement.h"

namespace ble::bluez {

// The advertisement fields of a device: Name, UUIDs (lower-case), ServiceData and
// ManufacturerData (each value a byte array in a variant), RSSI (-127 when absent), TxPower.
ble::AdvertisementData advertisement_from(const Properties& device);

// The device's Address property, else the address its object path spells
// (".../dev_AA_BB_CC_DD_EE_FF"), else nothing.
std::optional<std::string> address_from(const std::string& path, const Properties& device);

}  // namespace ble::bluez
