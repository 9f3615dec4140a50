/*
 * Holds the service filter and the seen-device store that a scanner backend feeds one
 * advertisement at a time. A backend asks is_allowed_uuid first, then stores the report with
 * create_or_update_device and hands the result to call_detection_callbacks; seen_devices reads the
 * store back. The mutex guards the store alone, so the callback runs without it and may itself
 * call seen_devices.
 */
#include "sensor/dongle/rudiz_bumble/base_scanner.h"

#include <algorithm>
#include <cctype>

namespace sensor::rudiz_bumble {

namespace {
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}
}  // namespace

BaseRudizScanner::BaseRudizScanner(AdvertisementDataCallback detection_callback,
                                   std::optional<std::vector<std::string>> service_uuids)
    : _detection_callback(std::move(detection_callback)) {
    // An empty list counts as no filter, so it lets everything through instead of blocking
    // everything.
    if (service_uuids && !service_uuids->empty()) {
        _service_uuids.emplace();
        for (auto& u : *service_uuids) _service_uuids->push_back(lower(u));
    }
}

// The filter was lowered in the constructor but the argument is compared as given, so callers must
// pass lower-case text.
bool BaseRudizScanner::is_allowed_uuid(const std::vector<std::string>& service_uuids) const {
    if (!_service_uuids) return true;
    for (const auto& u : service_uuids)
        if (std::find(_service_uuids->begin(), _service_uuids->end(), u) != _service_uuids->end()) return true;
    return false;
}

ble::BLEDevice BaseRudizScanner::create_or_update_device(const std::string& key, const std::string& address,
                                                         const std::string& name,
                                                         const std::map<std::string, std::string>&,
                                                         const ble::AdvertisementData& adv) {
    std::lock_guard lock(_mu);
    auto [it, inserted] = _seen.try_emplace(key);
    // A device heard again keeps its place: A, B, A gives A, B, with A's latest advertisement.
    if (inserted) _order.push_back(key);
    it->second.device.address = address;
    it->second.device.name = name;
    it->second.adv = adv;
    return it->second.device;
}

void BaseRudizScanner::call_detection_callbacks(const ble::BLEDevice& device, const ble::AdvertisementData& adv) {
    if (_detection_callback) _detection_callback(device, adv);
}

std::vector<ble::DiscoveredDevice> BaseRudizScanner::seen_devices() const {
    std::lock_guard lock(_mu);
    std::vector<ble::DiscoveredDevice> out;
    for (const auto& key : _order) out.push_back(_seen.at(key));
    return out;
}

}  // namespace sensor::rudiz_bumble
