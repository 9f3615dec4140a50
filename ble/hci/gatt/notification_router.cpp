#include "ble/hci/gatt/notification_router.h"

#include <cstdio>

#include "ble/hci/gatt/log_mac.h"
#include "kelvana/trace_log.h"

namespace ble::hci {

std::string no_subscriber_text(const char* kind, const std::string& peer, uint16_t handle) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", handle);
    return std::string("!!! received ") + kind + " with no subscriber (peer=" + peer + ", handle=0x" + hex + ")";
}

void NotificationRouter::on_notification(uint16_t handle, std::span<const uint8_t> value) {
    route(_notification, "notification", handle, value);
}

void NotificationRouter::on_indication(uint16_t handle, std::span<const uint8_t> value) {
    route(_indication, "indication", handle, value);
}

void NotificationRouter::route(const std::map<uint16_t, std::vector<Subscriber>>& table, const char* kind,
                               uint16_t handle, std::span<const uint8_t> value) {
    auto it = table.find(handle);
    if (it == table.end() || it->second.empty())
        sensor::TraceLog::w(TAG, no_subscriber_text(kind, _peer, handle), address_to_log_mac(_peer).value_or(""));
    _cache[handle] = Bytes(value.begin(), value.end());
    if (it == table.end()) return;
    const auto subscribers = it->second;  // a subscriber may subscribe or unsubscribe
    for (const auto& subscriber : subscribers) subscriber(value);
}

const Bytes* NotificationRouter::cached_value(uint16_t handle) const {
    auto it = _cache.find(handle);
    return it == _cache.end() ? nullptr : &it->second;
}

}  // namespace ble::hci
