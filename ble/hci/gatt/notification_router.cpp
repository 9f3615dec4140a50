#include "ble/hci/gatt/notification_router.h"

#include <cstdio>

#include "ble/stack_log/stack_log.h"

namespace ble::hci {
namespace {
// The host's GATT client logger: the kit's bridge sends a record naming a registered
// device to that device's log.
constexpr StackLogger LOG{"bumble.gatt_client"};
}  // namespace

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

void NotificationRouter::add(Table& table, uint16_t handle, Subscriber s) {
    auto& list = table[handle];
    auto grown = list ? std::make_shared<std::vector<Subscriber>>(*list) : std::make_shared<std::vector<Subscriber>>();
    grown->push_back(std::move(s));
    list = std::move(grown);
}

void NotificationRouter::route(const Table& table, const char* kind, uint16_t handle, std::span<const uint8_t> value) {
    auto it = table.find(handle);
    std::shared_ptr<const std::vector<Subscriber>> subscribers;
    if (it != table.end()) subscribers = it->second;
    if (!subscribers || subscribers->empty())
        LOG.w(no_subscriber_text(kind, _peer, handle));
    _cache[handle].assign(value.begin(), value.end());
    if (!subscribers) return;
    for (const auto& subscriber : *subscribers) subscriber(value);
}

const Bytes* NotificationRouter::cached_value(uint16_t handle) const {
    auto it = _cache.find(handle);
    return it == _cache.end() ? nullptr : &it->second;
}

}  // namespace ble::hci
