#pragma once
// What every scanner backend of the central library shares: detection callbacks, the
// service-UUID filter and the seen-device map a discovery round reads at its end.
#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/central/advertisement.h"

namespace sensor::rudiz_bumble {

using AdvertisementDataCallback = std::function<void(const ble::BLEDevice&, const ble::AdvertisementData&)>;

class BaseRudizScanner {
public:
    BaseRudizScanner(AdvertisementDataCallback detection_callback, std::optional<std::vector<std::string>> service_uuids);
    virtual ~BaseRudizScanner() = default;

    virtual asio::awaitable<void> start() = 0;
    virtual asio::awaitable<void> stop() = 0;

    // True without a filter, else when any of `service_uuids` is one of the filter's.
    bool is_allowed_uuid(const std::vector<std::string>& service_uuids) const;
    // Records `adv` as the latest of `key`; the device record returned is the stored one.
    ble::BLEDevice create_or_update_device(const std::string& key, const std::string& address, const std::string& name,
                                           const std::map<std::string, std::string>& details,
                                           const ble::AdvertisementData& adv);
    void call_detection_callbacks(const ble::BLEDevice& device, const ble::AdvertisementData& adv);
    // One entry per key, in first-seen order, each with its latest advertisement.
    std::vector<ble::DiscoveredDevice> seen_devices() const;

private:
    AdvertisementDataCallback _detection_callback;
    std::optional<std::vector<std::string>> _service_uuids;
    mutable std::mutex _mu;
    std::vector<std::string> _order;
    std::map<std::string, ble::DiscoveredDevice> _seen;
};

}  // namespace sensor::rudiz_bumble
