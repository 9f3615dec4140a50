#pragma once
// Which radio the kit uses on this machine:
//   - the simulated sensors when KELVANA_SIM_SCENARIO is set (a name that is no scenario,
//     or a malformed KELVANA_SIM_FAULTS, is logged and gives a radio whose every scan fails
//     with the reason);
//   - BlueZ when the system bus offers a Bluetooth adapter (Linux);
//   - otherwise no radio: scans find nothing.
#include <memory>
#include <string>

#include "ble/central/central.h"

namespace ble {

enum class RadioKind { simulated, bluez, none };

struct PlatformRadio {
    std::shared_ptr<Central> central;  // never null
    RadioKind kind = RadioKind::none;
    std::string detail;                // the scenario, the adapter's backend, or why there is no radio
};

PlatformRadio platform_radio();
// One log line saying why scans will find nothing, when `radio` is none; the worker logs
// it only when no USB dongle serves instead.
void warn_if_no_radio(const PlatformRadio& radio);

// What a user without a radio can do instead, for tools to print.
inline constexpr const char* kNoRadioHint =
    "no Bluetooth adapter found; to try the kit with simulated sensors, set KELVANA_SIM_SCENARIO to one of "
    "headband, headband-rfstar, armband, mixed (e.g. KELVANA_SIM_SCENARIO=headband), or run `kelvana demo`; "
    "to use a USB Bluetooth dongle, plug one in or name it in KELVANA_BUMBLE_TRANSPORT";

}  // namespace ble
