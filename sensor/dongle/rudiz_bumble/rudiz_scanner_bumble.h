#pragma once
// The scanner of the USB dongle backend: runs one host device on one dongle's transport
// while started and records every advertisement it hears. The dongle's transport is
// shared and outlives the scanner: a stop leaves it open in the transport cache, and the
// next start on the same dongle takes it from there.
//
// Loop-bound: start, stop and the advertisements run on the loop that starts it (the
// dongle's loop), which the transport is bound to.
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ble/hci/host/device.h"
#include "sensor/dongle/rudiz_bumble/base_scanner.h"
#include "sensor/dongle/rudiz_bumble/transport_cfg.h"

namespace sensor::rudiz_bumble {

inline constexpr const char* SCANNER_BD_ADDR = "F0:F1:F2:F3:F4:F5";

class NotImplementedError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

struct ScannerOptions {
    std::optional<BumbleTransportCfg> cfg;          // default: get_default_transport_cfg()
    std::optional<bool> host_mode;                  // default: is_host_mode_enabled_from_env()
    std::optional<ble::hci::DeviceConfiguration> dev_cfg;  // default: "scanner" at SCANNER_BD_ADDR
};

class RudizScannerBumble : public BaseRudizScanner {
public:
    // Any `scanning_mode` other than "active" scans passively.
    RudizScannerBumble(AdvertisementDataCallback detection_callback,
                       std::optional<std::vector<std::string>> service_uuids, const std::string& scanning_mode,
                       ScannerOptions options = {});

    // Takes the dongle's transport (cached or newly opened), builds, powers on and starts
    // the device, then records this loop as the transport's owner if none is recorded.
    // Errors reach the caller; a device that failed to power on or scan stays set, so a
    // stop still turns it off.
    asio::awaitable<void> start() override;
    // Stops scanning and powers the device off; the transport stays open and cached.
    // std::runtime_error "Scanner not started" when there is no device.
    asio::awaitable<void> stop() override;
    void on_advertisement(const ble::hci::Advertisement& advertisement);
    [[noreturn]] void set_scanning_filter();

    const BumbleTransportCfg& cfg() const { return _cfg; }
    bool scan_active() const { return _scan_active; }
    const std::shared_ptr<ble::hci::Device>& dev() const { return _dev; }

private:
    std::shared_ptr<ble::hci::Device> _dev;
    bool _scan_active;
    BumbleTransportCfg _cfg;
    bool _host_mode;
    ble::hci::DeviceConfiguration _dev_cfg;
    std::set<std::string> _logged;  // addresses already written to the debug log
};

}  // namespace sensor::rudiz_bumble
