/*
 * Notifications and indications share one path, route, and differ only in the table it searches.
 * It looks up the handle, stores the value in the one cache both kinds share, then calls the
 * subscribers. The cache also keeps values of handles without subscribers, and a queue of those
 * handles bounds how many stay.
 */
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
    // Holding the list here keeps it alive when a callback erases or replaces the table entry; the
    // iterator is not used past this point.
    std::shared_ptr<const std::vector<Subscriber>> subscribers;
    if (it != table.end()) subscribers = it->second;
    const bool has_subscribers = subscribers && !subscribers->empty();
    if (!has_subscribers) LOG.w(no_subscriber_text(kind, _peer, handle));
    // Stored before delivery, so a subscriber that asks for the cached value gets this one.
    cache(handle, value, has_subscribers);
    if (!subscribers) return;
    for (const auto& subscriber : *subscribers) subscriber(value);
}

bool NotificationRouter::subscribed(uint16_t handle) const {
    for (const Table* table : {&_notification, &_indication}) {
        auto it = table->find(handle);
        if (it != table->end() && it->second && !it->second->empty()) return true;
    }
    return false;
}

void NotificationRouter::cache(uint16_t handle, std::span<const uint8_t> value, bool has_subscribers) {
    auto [entry, added] = _cache.try_emplace(handle);
    entry->second.assign(value.begin(), value.end());
    // A later value overwrites the entry without moving its handle in the queue, so eviction goes
    // by first storing, not by latest use.
    if (!added || has_subscribers) return;
    _unsubscribed_order.push_back(handle);
    // At the limit of 16, a seventeenth handle pushes out the first one queued.
    while (_unsubscribed_order.size() > UNSUBSCRIBED_CACHE_LIMIT) {
        const uint16_t oldest = _unsubscribed_order.front();
        _unsubscribed_order.pop_front();
        // Subscribed since it was stored: its entry is the subscription's now.
        if (!subscribed(oldest)) _cache.erase(oldest);
    }
}

const Bytes* NotificationRouter::cached_value(uint16_t handle) const {
    auto it = _cache.find(handle);
    return it == _cache.end() ? nullptr : &it->second;
}

}  // namespace ble::hci
