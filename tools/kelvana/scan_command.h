#pragma once
// Finding devices through the kit's hub, and `kelvana scan`, which lists them.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <kelvana/ble_device.h>
#include <kelvana/device_hub.h>

#include "tools/kelvana/command.h"

namespace CLI {
class App;
}

namespace kelvana {

inline constexpr int kScanRoundMs = 1000;

struct ScanWait {
    std::chrono::milliseconds limit;  // the longest the scan runs
    // Ends the scan early once it holds for what was found; empty: scan until the limit.
    std::function<bool(const std::vector<sensor::BLEDevice>&)> enough;
    std::function<void(const sensor::BLEDevice&)> on_new;  // each device when first found, on the caller's thread
};

struct ScanOutcome {
    std::vector<sensor::BLEDevice> devices;
    // Why rounds failed (the hub's lastScanError), each reason once, first given first;
    // empty when every round ran.
    std::vector<std::string> failures;
};

// Scans round after round until the limit, Ctrl-C or enough was found; each round is
// waited for, so the scan may end up to a round past the limit. Each device once, with the
// newest signal strength, in the order first found; devices that advertise no name are not
// reported. Ctrl-C shuts the hub down (which ends the round in flight). Throws
// std::runtime_error with the kit's reason when the kit's worker could not be started.
ScanOutcome scan_devices(sensor::DeviceHub& hub, const ScanWait& wait);
// "the scan failed: <reason>" for each failure, one a line; empty when there was none.
std::string scan_failure_lines(const ScanOutcome& outcome);

Command add_scan_command(CLI::App& app);

}  // namespace kelvana
