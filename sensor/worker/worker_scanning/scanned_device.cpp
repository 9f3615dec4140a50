/*
 * Turns one discovery round's raw advertisements into publishable JSON records and device table
 * updates. Each entry passes the filter, has its name repaired, and is then serialized, which is
 * where the MAC is read from service data. An entry that fails the filter or has no MAC entry is
 * skipped without ending the round. The functions share no mutable state.
 */
#include "sensor/worker/worker_scanning/scanned_device.h"

#include <algorithm>

#include "sensor/worker/radio_worker/radio_worker_constants.h"
#include "sensor/base/utf8_text/utf8_text.h"

namespace sensor::worker_scanning {
namespace {

namespace rw = radio_worker;

// Bytes 01 0A with `reversed`, `upper` and ":" give "0A:01": the byte order flips, the two digits
// within a byte do not. Empty input gives empty text.
std::string hex_pairs(const std::vector<uint8_t>& bytes, bool reversed, bool upper, const char* separator) {
    static constexpr char kLower[] = "0123456789abcdef";
    static constexpr char kUpper[] = "0123456789ABCDEF";
    const char* digits = upper ? kUpper : kLower;
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t b = reversed ? bytes[bytes.size() - 1 - i] : bytes[i];
        if (i > 0) out += separator;
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

bool lists_device_service(const ble::AdvertisementData& adv) {
    return std::find(adv.service_uuids.begin(), adv.service_uuids.end(), rw::SERVICE_GUID) != adv.service_uuids.end();
}

}  // namespace

bool match_device(const ble::BLEDevice& device, const ble::AdvertisementData& adv) {
    return device.name.has_value() && lists_device_service(adv);
}

std::optional<std::string> extract_mac(const ble::AdvertisementData& adv) {
    // The first entry present decides, even one of zero bytes, so the RFSTAR entry is read only
    // when this one is absent.
    if (const auto* zaq = adv.find_service_data(std::string(rw::SERVICE_GUID))) return hex_pairs(*zaq, false, true, ":");
    if (const auto* rfstar = adv.find_service_data(std::string(rw::RFSTAR_SERVICE_GUID)))
        return hex_pairs(*rfstar, true, true, ":");
    return std::nullopt;
}

std::optional<QueueMessage> serialize_device(const ble::BLEDevice& device, const ble::AdvertisementData& adv) {
    auto mac = extract_mac(adv);
    if (!mac) return std::nullopt;
    QueueMessage service_data = QueueMessage::object();
    for (const auto& [uuid, bytes] : adv.service_data) service_data[uuid] = hex_pairs(bytes, false, false, "");
    QueueMessage record = QueueMessage::object();
    record["address"] = device.address;
    record["name"] = device.name ? QueueMessage(*device.name) : QueueMessage(nullptr);
    record["rssi"] = adv.rssi;
    record["mac"] = std::move(*mac);
    record["service_uuids"] = adv.service_uuids;
    record["service_data"] = std::move(service_data);
    return record;
}

ble::BLEDevice with_valid_name(ble::BLEDevice device) {
    // Must run before serialization, because the JSON library throws when it dumps invalid UTF-8.
    if (device.name && !is_valid_utf8(*device.name)) device.name = utf8_replacing_invalid(*device.name);
    return device;
}

ProcessedRound process_ble_devices(const std::vector<ble::DiscoveredDevice>& found) {
    ProcessedRound out;
    for (const auto& entry : found) {
        if (!match_device(entry.device, entry.adv)) continue;
        ble::BLEDevice device = with_valid_name(entry.device);
        auto record = serialize_device(device, entry.adv);
        if (!record) continue;
        // A copy, since the record is moved from below.
        const std::string mac = (*record)["mac"].get<std::string>();
        // An empty MAC cannot key the table, yet its record is still published.
        if (!mac.empty()) out.by_mac.emplace_back(mac, std::move(device));
        out.records.push_back(std::move(*record));
    }
    return out;
}

}  // namespace sensor::worker_scanning
