#pragma once
// What a scan reports about one advertiser.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ble {

class DeviceHandle;

// A discovered peripheral. `handle` is how a client is made for it later; devices
// that came from no scanner (hand-made in tests) have none.
struct BLEDevice {
    std::string address;
    std::optional<std::string> name;
    std::shared_ptr<DeviceHandle> handle;
};

struct AdvertisementData {
    std::optional<std::string> local_name;
    // Lower-case 128-bit UUID texts, in advertised order.
    std::vector<std::string> service_uuids;
    // Service UUID text -> data bytes, in advertised order.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> service_data;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> manufacturer_data;
    int rssi = -127;
    std::optional<int> tx_power;

    // Data advertised under `uuid`, or nullptr.
    const std::vector<uint8_t>* find_service_data(const std::string& uuid) const {
        for (const auto& [key, value] : service_data)
            if (key == uuid) return &value;
        return nullptr;
    }
};

struct DiscoveredDevice {
    BLEDevice device;
    AdvertisementData adv;
};

}  // namespace ble
