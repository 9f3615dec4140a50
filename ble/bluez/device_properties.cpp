/*
 * Decodes the property map of a BlueZ device into an advertisement record and an address.
 * Advertisement fields are read through the typed lookup, so a missing one keeps its default
 * instead of failing the whole device. UUID texts are lowered on the way in, because the service
 * filter and find_service_data compare them exactly.
 */
#include "ble/bluez/device_properties.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

namespace ble::bluez {
namespace {

using Bytes = std::vector<uint8_t>;

std::string lower(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for negative char values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Entries of a dictionary of byte arrays (a{sv} or a{qv}); entries of other types are skipped.
template <typename Key>
std::vector<std::pair<Key, Bytes>> byte_entries(const Properties& props, const std::string& name) {
    std::vector<std::pair<Key, Bytes>> out;
    auto dict = property<std::map<Key, sdbus::Variant>>(props, name);
    if (!dict) return out;
    for (const auto& [key, value] : *dict) {
        try {
            // The type is checked per entry, so a value that is not a byte array costs only
            // itself; an exception while reading one is swallowed for the same reason.
            if (value.template containsValueOfType<Bytes>()) out.emplace_back(key, value.template get<Bytes>());
        } catch (const std::exception&) {
        }
    }
    return out;
}

}  // namespace

ble::AdvertisementData advertisement_from(const Properties& device) {
    ble::AdvertisementData adv;
    adv.local_name = property<std::string>(device, "Name");
    if (auto uuids = property<std::vector<std::string>>(device, "UUIDs"))
        for (auto& uuid : *uuids) adv.service_uuids.push_back(lower(uuid));
    for (auto& [uuid, data] : byte_entries<std::string>(device, "ServiceData"))
        adv.service_data.emplace_back(lower(uuid), std::move(data));
    adv.manufacturer_data = byte_entries<uint16_t>(device, "ManufacturerData");
    if (auto rssi = property<int16_t>(device, "RSSI")) adv.rssi = *rssi;
    if (auto tx = property<int16_t>(device, "TxPower")) adv.tx_power = *tx;
    return adv;
}

std::optional<std::string> address_from(const std::string& path, const Properties& device) {
    if (auto address = property<std::string>(device, "Address")) return address;
    const auto slash = path.rfind('/');
    const std::string leaf = path.substr(slash == std::string::npos ? 0 : slash + 1);
    constexpr std::string_view prefix = "dev_";
    // 17 is six two-character groups plus five separators: the 21 characters of
    // dev_AA_BB_CC_DD_EE_FF give AA:BB:CC:DD:EE:FF.
    if (leaf.size() != prefix.size() + 17 || leaf.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string address = leaf.substr(prefix.size());
    std::replace(address.begin(), address.end(), '_', ':');
    return address;
}

}  // namespace ble::bluez
