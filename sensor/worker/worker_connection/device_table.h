#pragma once
// The worker's record of every device it knows, one entry per MAC: what a scan found, the
// live connection (client, raw queue, data context, state), the connect epoch, the
// reconnect record, the dongle lent to it and the battery polling interval.
//
// Every worker thread reads and writes it (main loop, device command and data loops, the
// device-client loop, dongle loops, watchdog threads). An entry is read whole (`get`
// returns a copy) and changed whole (`update` runs the change under the table's lock),
// so no reader ever sees half of a change. Never call back into the table from `update`.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ble/central/advertisement.h"
#include "sensor/base/common_tools/bounded_queue.h"
#include "sensor/base/common_tools/future.h"
#include "sensor/channel/worker_queues/message_queue.h"

namespace sensor {

namespace vorlix {
class Vorlix;
}
class DeviceSessionDataCtx;
class PublishHold;

// What the automatic reconnect keeps per device.
struct ReconnectRecord {
    QueueMessage cmd;                     // the connect command to repeat
    int attempts = 0;
    std::optional<FutureHandle> task;     // the scheduled attempt
    bool normal_disconnect = false;
    std::shared_ptr<void> watchdog;       // the armed attempt's watchdog, if any
};

struct DeviceEntry {
    std::optional<ble::BLEDevice> scanned;                  // the latest scan's device handle
    std::shared_ptr<vorlix::Vorlix> client;                 // set exactly while the link is registered
    std::shared_ptr<BoundedQueue<std::vector<uint8_t>>> raw_queue;
    std::shared_ptr<DeviceSessionDataCtx> data_ctx;         // also an offline (replay) context
    std::shared_ptr<PublishHold> publish_hold;              // the live data_ctx's data loop's; none for a replay
    std::string state;                                      // last published connection state, "" when none
    uint64_t registered_order = 0;                          // order of the client's registration
    std::optional<int64_t> connect_epoch;                   // only grows; never removed
    std::optional<ReconnectRecord> reconnect;
    std::optional<std::string> dongle;                      // spec of the dongle lent to the connection
    std::optional<std::string> dongle_affinity;             // topology of the dongle it last went through
    std::optional<int> battery_interval_ms;
};

class DeviceTable {
public:
    // A copy of the entry, or none for a MAC never seen.
    std::optional<DeviceEntry> get(std::string_view mac) const;

    // Runs `change(entry)` under the table's lock, the entry made empty when absent, and
    // returns what `change` returns.
    template <typename F>
    auto update(const std::string& mac, F&& change) {
        std::lock_guard lock(_mutex);
        return change(_entries[mac]);
    }

    // MACs with a registered client, in the order they were registered.
    std::vector<std::string> connected_macs() const;
    bool has_client(std::string_view mac) const;
    // Every MAC the table holds, in key order.
    std::vector<std::string> macs() const;

    // Connect epochs: raise by one (from 0) and return the new value; compare; raise only
    // while still `expected` (the compare and the raise are one step).
    int64_t raise_epoch(const std::string& mac);
    bool epoch_is(std::string_view mac, int64_t epoch) const;
    bool raise_epoch_if(const std::string& mac, int64_t expected);

    // Records what a scan round found for a device (the scan table), under the MAC its
    // advertisement carries. Without a MAC, under its address (tests seed it that way).
    void record_scanned(const std::string& mac, ble::BLEDevice device);
    void record_scanned(ble::BLEDevice device);

    // Stamps a registration with the next order number (call inside `update`).
    uint64_t next_registration_order() { return ++_registrations; }

private:
    mutable std::mutex _mutex;
    std::map<std::string, DeviceEntry, std::less<>> _entries;
    uint64_t _registrations = 0;  // guarded by _mutex
};

}  // namespace sensor
