#pragma once
// The native backend on Linux: BlueZ's D-Bus API on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS points elsewhere, as tests do with a private bus).
//
// One bus connection per central, processed on its own thread; every result, notification
// and disconnect reaches the caller on the loop the central interface promises.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/central/central.h"

namespace ble::bluez {

struct BluezTiming {
    // Connect: the D-Bus call itself (BlueZ gives up on its own earlier), then the wait
    // for the peer's services to be resolved.
    std::chrono::milliseconds connect_call{60000};
    std::chrono::milliseconds services_resolved{30000};
    // Any other method call.
    std::chrono::milliseconds method_call{25000};
};

struct BluezOptions {
    // Object path of the adapter to use ("/org/bluez/hci1"); empty: the first one offered.
    std::string adapter;
    BluezTiming timing;
};

// Object paths of the adapters BlueZ offers on the system bus, sorted; empty when there is
// no bus, no BlueZ or no adapter. Never throws.
std::vector<std::string> list_adapters();

// A central over BlueZ, or null (with the reason in `why_not`) when the bus cannot be
// reached or offers no adapter (none under `options.adapter`, when given).
std::shared_ptr<ble::Central> make_bluez_central(const BluezOptions& options = {}, std::string* why_not = nullptr);

}  // namespace ble::bluez
