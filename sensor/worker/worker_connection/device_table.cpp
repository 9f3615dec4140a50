/*
 * Guards the per-MAC entries with one mutex that these functions lock themselves, so none may be
 * called from inside an `update` callback: the mutex is not recursive. Lookups leave the map as it
 * is, while epoch raises and scan records create a missing entry.
 */
#include "sensor/worker/worker_connection/device_table.h"

#include <algorithm>

namespace sensor {

std::optional<DeviceEntry> DeviceTable::get(std::string_view mac) const {
    std::lock_guard lock(_mutex);
    auto it = _entries.find(mac);
    if (it == _entries.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> DeviceTable::connected_macs() const {
    std::vector<std::pair<uint64_t, std::string>> found;
    {
        std::lock_guard lock(_mutex);
        for (const auto& [mac, entry] : _entries)
            if (entry.client) found.emplace_back(entry.registered_order, mac);
    }
    // Sorting needs no lock, as it works on copies; A registered as 3 and B as 1 come out as B, A.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [order, mac] : found) out.push_back(std::move(mac));
    return out;
}

bool DeviceTable::has_client(std::string_view mac) const {
    std::lock_guard lock(_mutex);
    auto it = _entries.find(mac);
    return it != _entries.end() && it->second.client != nullptr;
}

std::vector<std::string> DeviceTable::macs() const {
    std::lock_guard lock(_mutex);
    std::vector<std::string> out;
    out.reserve(_entries.size());
    for (const auto& [mac, entry] : _entries) out.push_back(mac);
    return out;
}

int64_t DeviceTable::raise_epoch(const std::string& mac) {
    std::lock_guard lock(_mutex);
    auto& epoch = _entries[mac].connect_epoch;
    epoch = epoch.value_or(0) + 1;
    return *epoch;
}

bool DeviceTable::epoch_is(std::string_view mac, int64_t epoch) const {
    std::lock_guard lock(_mutex);
    auto it = _entries.find(mac);
    // An entry with no epoch yet equals no number, so it gives false just like an unknown MAC.
    return it != _entries.end() && it->second.connect_epoch == epoch;
}

bool DeviceTable::raise_epoch_if(const std::string& mac, int64_t expected) {
    std::lock_guard lock(_mutex);
    auto& epoch = _entries[mac].connect_epoch;
    // If the epoch is 4 and two callers expect 4, the first raises it to 5 and the second gets
    // false.
    if (epoch != expected) return false;
    epoch = expected + 1;
    return true;
}

void DeviceTable::record_scanned(const std::string& mac, ble::BLEDevice device) {
    std::lock_guard lock(_mutex);
    _entries[mac].scanned = std::move(device);
}

void DeviceTable::record_scanned(ble::BLEDevice device) {
    // Copied before the move below, which may leave the address empty.
    const std::string mac = device.address;
    record_scanned(mac, std::move(device));
}

}  // namespace sensor
