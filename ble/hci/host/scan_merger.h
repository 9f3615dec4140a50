#pragma once
// Turns advertising reports into advertisements. In active scanning a scannable
// advertiser's report is held until its scan response arrives and the two are merged
// (advertising data first); a second advertisement from the same advertiser before the
// response lets the held one go alone. Passive scanning passes every report through.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "ble/hci/defs/advertising_data.h"
#include "ble/hci/defs/hci_packets.h"

namespace ble::hci {

struct Advertisement {
    std::string address;  // text form with its type suffix, e.g. "01:02:03:04:05:06/P"
    BdAddr raw_address{};
    uint8_t address_type = 0;
    // What a report the controller could not measure reads as: the central's unknown RSSI.
    static constexpr int UNKNOWN_RSSI = -127;
    int rssi = 0;
    std::optional<int> tx_power;  // from the TX Power Level structure, when present
    AdvertisingData data;
    bool connectable = false;
    bool has_scan_response = false;
};

class ScanMerger {
public:
    using Emit = std::function<void(const Advertisement&)>;
    void reset(bool active) {
        _active = active;
        _held.clear();
    }
    void feed(const AdvertisingReport& report, const Emit& emit);

private:
    bool _active = false;
    std::map<std::pair<uint8_t, BdAddr>, Advertisement> _held;
};

}  // namespace ble::hci
