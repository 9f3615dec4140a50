#include "tools/kelvana/radio_check.h"

#include <fmt/core.h>

#include "ble/platform/platform_radio.h"
#include "sensor/dongle/usb_radio_pool/backend_selection.h"
#include "tools/kelvana/command.h"
#include "tools/kelvana/command_options.h"

namespace kelvana {

RadioInUse radio_in_use() {
    namespace pool = sensor::usb_radio_pool;
    RadioInUse out;
    // The worker takes the same steps: the USB dongle backend when it has dongles to
    // serve, else the platform's own radio.
    const auto plan = pool::plan_backend();
    // What the choice has to say matters to a user who asked for a backend.
    if (!pool::backend_env_value(pool::BackendEnvironment::system()).empty())
        for (const auto& warning : plan.warnings) out.notes += warning + "\n";
    if (!plan.dongle_specs.empty()) {
        std::string specs;
        for (const auto& s : plan.dongle_specs) specs += (specs.empty() ? "" : ", ") + s;
        out.present = true;
        out.description = fmt::format("USB Bluetooth dongle backend (bumble) over {}", specs);
        return out;
    }
    const auto radio = ble::platform_radio();
    switch (radio.kind) {
        case ble::RadioKind::simulated:
            out.present = true;
            out.description = fmt::format("simulated sensors (scenario {})", radio.detail);
            break;
        case ble::RadioKind::bluez:
            out.present = true;
            out.description = fmt::format("{} on the system bus (native backend)", radio.detail);
            break;
        case ble::RadioKind::none:
            out.description = fmt::format("{} ({})", ble::kNoRadioHint, radio.detail);
            break;
    }
    return out;
}

int print_radio() {
    if (auto refused = refuse_bad_sim_setting("radio")) return *refused;
    const auto radio = radio_in_use();
    if (!radio.notes.empty()) fmt::print("{}", radio.notes);
    if (!radio.present) {
        fmt::print(stderr, "kelvana: {}\n", radio.description);
        return kExitFailed;
    }
    fmt::print("radio: {}\n", radio.description);
    return kExitOk;
}

}  // namespace kelvana
