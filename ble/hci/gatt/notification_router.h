#pragma once
// Hands the values a link's peer notifies or indicates to the subscribers of their
// attribute handle, in subscription order, after caching them. A value nobody subscribed
// to is logged with the peer and the handle, into that device's log. Loop-bound.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ble/hci/defs/hci_packets.h"

namespace ble::hci {

class NotificationRouter {
public:
    using Subscriber = std::function<void(std::span<const uint8_t>)>;

    explicit NotificationRouter(std::string peer_address) : _peer(std::move(peer_address)) {}

    void subscribe_notifications(uint16_t handle, Subscriber s) { add(_notification, handle, std::move(s)); }
    void subscribe_indications(uint16_t handle, Subscriber s) { add(_indication, handle, std::move(s)); }
    void unsubscribe(uint16_t handle) {
        _notification.erase(handle);
        _indication.erase(handle);
    }

    // A subscriber that throws ends the delivery of this value (later subscribers get
    // nothing) and the exception reaches the caller; the value is cached already.
    void on_notification(uint16_t handle, std::span<const uint8_t> value);
    void on_indication(uint16_t handle, std::span<const uint8_t> value);

    // The last value received for `handle`, or null.
    const Bytes* cached_value(uint16_t handle) const;
    size_t cached_count() const { return _cache.size(); }

    // Handles nobody subscribed to whose last values are kept: a peer may use every one of
    // the 65535 handles, and those values would otherwise pile up (about 32 MB). Beyond
    // this the value first stored goes.
    static constexpr size_t UNSUBSCRIBED_CACHE_LIMIT = 16;

private:
    // Each list is replaced, never changed, so a delivery holds on to the list it began
    // with while a subscriber subscribes or unsubscribes, without copying it per value.
    using Table = std::map<uint16_t, std::shared_ptr<const std::vector<Subscriber>>>;
    static void add(Table& table, uint16_t handle, Subscriber s);
    void route(const Table& table, const char* kind, uint16_t handle, std::span<const uint8_t> value);
    bool subscribed(uint16_t handle) const;
    void cache(uint16_t handle, std::span<const uint8_t> value, bool has_subscribers);

    std::string _peer;
    Table _notification;
    Table _indication;
    std::map<uint16_t, Bytes> _cache;
    std::deque<uint16_t> _unsubscribed_order;  // handles cached without subscribers, first stored first
};

// "!!! received notification with no subscriber (peer=AA:BB:CC:DD:EE:FF/P, handle=0x002A)".
std::string no_subscriber_text(const char* kind, const std::string& peer, uint16_t handle);

}  // namespace ble::hci
