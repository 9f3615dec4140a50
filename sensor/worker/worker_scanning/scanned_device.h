#pragma once
// The advertisement filter and the scanned-device records a scan round publishes.
//
// A kit sensor has a name and lists the device service among its services. Its MAC is not
// the platform address: it rides in the advertisement's service data, under the device
// service for the ZAQ family and, byte-reversed, under the RFSTAR service.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ble/central/advertisement.h"
#include "sensor/channel/worker_queues/message_queue.h"

namespace sensor::worker_scanning {

// True for a named advertiser that lists the device service.
bool match_device(const ble::BLEDevice& device, const ble::AdvertisementData& adv);

// "01:02:0A:..." from the MAC service data, or none when the advertisement carries none.
// An entry of zero bytes gives the empty text.
std::optional<std::string> extract_mac(const ble::AdvertisementData& adv);

// {address, name, rssi, mac, service_uuids, service_data} in this order, service data as
// lower-case hex; none without MAC service data.
std::optional<QueueMessage> serialize_device(const ble::BLEDevice& device, const ble::AdvertisementData& adv);

// Radio text entering the kit: invalid UTF-8 replaced, so everything downstream (records,
// batches, logs) only ever sees valid text.
ble::BLEDevice with_valid_name(ble::BLEDevice device);

struct ProcessedRound {
    std::vector<QueueMessage> records;                             // in discovery order
    std::vector<std::pair<std::string, ble::BLEDevice>> by_mac;    // table updates, non-empty MACs only
};
// The filter over one round's discovery: records for the kit's sensors and the table
// updates for those with a MAC. Duplicates by MAC are kept; the later one wins the table.
ProcessedRound process_ble_devices(const std::vector<ble::DiscoveredDevice>& found);

}  // namespace sensor::worker_scanning
