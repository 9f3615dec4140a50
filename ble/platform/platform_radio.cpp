/*
 * Chooses the radio for this process and hands it back as a central, a kind and a detail text. A
 * non-empty scenario variable settles the matter: native backends are not tried, even when the
 * simulation is refused. Callers tell a working radio from a missing one by its kind, which the
 * warning also goes by.
 */
#include "ble/platform/platform_radio.h"

#include <cstdlib>
#include <stdexcept>

#include "ble/sim/scenario.h"
#include "kelvana/trace_log.h"
#ifdef KELVANA_HAS_BLUEZ
#include "ble/bluez/bluez_central.h"
#endif

namespace ble {
namespace {

constexpr std::string_view TAG = "PlatformRadio";

}  // namespace

PlatformRadio platform_radio() {
    const char* scenario = std::getenv(sim::kScenarioEnv);
    if (scenario && *scenario) {
        try {
            return {sim::platform_central(), RadioKind::simulated, scenario};
        } catch (const std::invalid_argument& e) {
            // An unknown scenario or a malformed fault setting: every scan fails with its
            // reason, rather than simulating something else or ending the process.
            sensor::TraceLog::e(TAG, e.what());
            return {std::make_shared<RefusingCentral>(e.what()), RadioKind::none, e.what()};
        }
    }
    std::string why_not = "this platform has no native backend";
#ifdef KELVANA_HAS_BLUEZ
    if (!bluez::list_adapters().empty()) {
        // A null central leads on to the NullCentral at the end, with the reason taken from
        // why_not, which the call can overwrite.
        if (auto central = bluez::make_bluez_central({}, &why_not)) return {central, RadioKind::bluez, "BlueZ"};
    } else {
        why_not = "no Bluetooth adapter on the system bus";
    }
#endif
    return {std::make_shared<NullCentral>(), RadioKind::none, why_not};
}

void warn_if_no_radio(const PlatformRadio& radio) {
    if (radio.kind != RadioKind::none) return;
    sensor::TraceLog::w(TAG, "No Bluetooth radio (" + radio.detail + "): scans will find nothing. Set " +
                                 std::string(sim::kScenarioEnv) + " to use simulated sensors.");
}

}  // namespace ble
