#pragma once
// Who a session's device is, and how that is worked out from the records the kit may hold
// when it creates the session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelvana/ble_device.h"
#include "sensor/channel/worker_queues/message_queue.h"

namespace sensor::device_session {

struct SessionIdentity {
    std::string address;   // the platform address the worker connects to
    std::string name;      // advertised name, may be empty
    std::string mac;       // the device MAC: the session's key
    int rssi = 0;
    QueueMessage service_data = QueueMessage::object();  // service UUID -> bytes, in record order
};

// A device as the BLE central library reports it (lower-case fields; either may be missing).
struct DiscoveredDevice {
    std::optional<std::string> name;
    std::optional<std::string> address;  // may be a platform identifier rather than the MAC
};

// The advertisement that goes with a DiscoveredDevice.
struct Advertisement {
    std::optional<int> rssi;
    std::optional<QueueMessage> service_data;  // service UUID -> bytes
};

// The sources a session may be created from; the first one given decides:
// `serialized` (a scanned-device record as the worker publishes it), then `device`.
struct IdentitySources {
    std::optional<std::variant<BLEDevice, DiscoveredDevice>> device = std::nullopt;
    std::optional<Advertisement> adv = std::nullopt;
    std::optional<std::string> mac = std::nullopt;
    const QueueMessage* serialized = nullptr;
};

// Throws std::invalid_argument when the sources do not make an identity: a serialised
// record without "address", "name", "mac", "rssi" or "service_data" (or with a value of the
// wrong kind, or service data that is not hexadecimal text), a discovered device without a
// name, an advertisement without an RSSI, or no MAC at all.
SessionIdentity resolve_identity(const IdentitySources& sources);

// Hexadecimal text to bytes: two digits per byte, either case, whitespace between bytes
// skipped. Throws std::invalid_argument for anything else.
std::vector<std::uint8_t> bytes_from_hex(std::string_view text);

}  // namespace sensor::device_session
