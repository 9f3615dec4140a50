/*
 * Builds a SessionIdentity either from a serialized record or from live parts: a device value, a
 * separate MAC and an advertisement. resolve_identity chooses the path, and a serialized record
 * wins outright, so the other sources are then not looked at. Input that the chosen path requires
 * but finds absent or mistyped ends in std::invalid_argument. The identity is filled in a local
 * and returned only at the end, so a throw leaves the caller with no half-filled result.
 */
#include "sensor/app/device_session/session_identity.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace sensor::device_session {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The result refers into `record`, so it must not outlive it.
const QueueMessage& required(const QueueMessage& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end()) throw std::invalid_argument(std::string("serialized device record lacks '") + key + "'");
    return *it;
}

std::string required_text(const QueueMessage& record, const char* key) {
    const auto& value = required(record, key);
    if (!value.is_string()) throw std::invalid_argument(std::string("serialized device record: '") + key + "' is not text");
    return value.get<std::string>();
}

// A number stands for the RSSI; one that is not whole is cut toward zero.
int rssi_of(const QueueMessage& value) {
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < INT32_MIN || v > INT32_MAX) throw std::invalid_argument("rssi out of range");
        return static_cast<int>(v);
    }
    if (value.is_number_float()) {
        const double v = std::trunc(value.get<double>());
        // Truncation comes first, so -70.9 gives -70 and 2147483647.5 still fits. NaN and infinity
        // must be refused before the cast, which is undefined for values an int cannot hold.
        if (!std::isfinite(v) || v < INT32_MIN || v > INT32_MAX) throw std::invalid_argument("rssi out of range");
        return static_cast<int>(v);
    }
    throw std::invalid_argument("serialized device record: 'rssi' is not a number");
}

SessionIdentity from_serialized(const QueueMessage& record) {
    if (!record.is_object()) throw std::invalid_argument("serialized device record is not a dictionary");
    SessionIdentity id;
    id.address = required_text(record, "address");
    id.name = required_text(record, "name");
    id.mac = required_text(record, "mac");
    id.rssi = rssi_of(required(record, "rssi"));
    const auto& service_data = required(record, "service_data");
    if (!service_data.is_object()) throw std::invalid_argument("serialized device record: 'service_data' is not a map");
    for (auto it = service_data.begin(); it != service_data.end(); ++it) {
        // Text is taken as hexadecimal and stored as binary, so "0aff" becomes the bytes 10 and
        // 255; other kinds of value are kept unchanged.
        if (it.value().is_string()) {
            id.service_data[it.key()] = QueueMessage::binary(bytes_from_hex(it.value().get_ref<const std::string&>()));
        } else {
            id.service_data[it.key()] = it.value();
        }
    }
    return id;
}

}  // namespace

// Whitespace is skipped only between pairs: "0a ff" gives 10 and 255, while "0 a" throws because
// the space is read as the low digit. Empty text gives no bytes.
std::vector<std::uint8_t> bytes_from_hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    size_t i = 0;
    while (i < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) throw std::invalid_argument("service data: odd number of hexadecimal digits");
        const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("service data: not hexadecimal text");
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

SessionIdentity resolve_identity(const IdentitySources& sources) {
    if (sources.serialized) return from_serialized(*sources.serialized);

    SessionIdentity id;
    std::optional<std::string> mac = sources.mac;
    std::optional<std::string> platform_address;
    if (sources.device) {
        if (const auto* known = std::get_if<BLEDevice>(&*sources.device)) {
            id.name = known->Name;
            // The address of a BLEDevice replaces any MAC given separately.
            mac = known->Address;
            id.rssi = known->RSSI;
        } else {
            const auto& found = std::get<DiscoveredDevice>(*sources.device);
            if (!found.name) throw std::invalid_argument("discovered device has no name");
            id.name = *found.name;
            // Without an advertisement the RSSI keeps its default.
            if (sources.adv) {
                if (!sources.adv->rssi) throw std::invalid_argument("advertisement has no rssi");
                id.rssi = *sources.adv->rssi;
            }
            // This address does not serve as the MAC, so a discovered device also needs
            // sources.mac or the check below throws.
            platform_address = found.address;
        }
    }
    if (!mac) throw std::invalid_argument("no MAC for the device");
    id.mac = *mac;
    // Only a discovered device can have an address that differs from its MAC.
    id.address = platform_address.value_or(id.mac);
    // Applies to either kind of device, unlike the advertisement's RSSI, which a BLEDevice
    // ignores.
    if (sources.adv && sources.adv->service_data) id.service_data = *sources.adv->service_data;
    return id;
}

}  // namespace sensor::device_session
