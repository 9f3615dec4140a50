#pragma once
// A local BLE device over one controller: powers it on (reset and initialise the first
// time), scans actively or passively, and reports each advertiser's advertisement (merged
// with its scan response). Devices on one transport share its host. Powering off leaves
// the transport open for the next device on it. Loop-bound like its host.
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "ble/hci/host/host.h"
#include "ble/hci/host/scan_merger.h"

namespace ble::hci {

struct DeviceConfiguration {
    std::string name = "scanner";
    std::string address = "F0:F1:F2:F3:F4:F5";  // the random static address the device scans with
};

class Device : public std::enable_shared_from_this<Device> {
public:
    // Scan interval and window, in units of 0.625 ms (60 ms and 30 ms).
    static constexpr uint16_t SCAN_INTERVAL = 0x0060;
    static constexpr uint16_t SCAN_WINDOW = 0x0030;

    static std::shared_ptr<Device> from_config_with_hci(DeviceConfiguration config, std::shared_ptr<Transport> transport);

    asio::awaitable<void> power_on();
    asio::awaitable<void> start_scanning(bool active);
    asio::awaitable<void> stop_scanning();
    // Stops scanning when it runs; the transport stays open.
    asio::awaitable<void> power_off();

    void on_advertisement(std::function<void(const Advertisement&)> handler) { _on_advertisement = std::move(handler); }

    const std::shared_ptr<Host>& host() const { return _host; }
    const DeviceConfiguration& config() const { return _config; }
    bool powered() const { return _powered; }
    bool scanning() const { return _scanning; }

private:
    Device(DeviceConfiguration config, std::shared_ptr<Host> host);
    void on_report(const AdvertisingReport& report);

    DeviceConfiguration _config;
    std::shared_ptr<Host> _host;
    ScanMerger _merger;
    std::function<void(const Advertisement&)> _on_advertisement;
    bool _powered = false;
    bool _scanning = false;
};

// "F0:F1:F2:F3:F4:F5" (most significant first) as on-air octets; throws std::invalid_argument.
BdAddr parse_address(const std::string& text);

}  // namespace ble::hci
