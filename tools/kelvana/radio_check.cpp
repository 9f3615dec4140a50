#include "tools/kelvana/radio_check.h"

#include <fmt/core.h>

#include "ble/platform/platform_radio.h"
#include "sensor/dongle/rudiz_bumble/transport_probe.h"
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
        std::string specs, problems;
        size_t usable = 0;
        for (const auto& s : plan.dongle_specs) {
            specs += (specs.empty() ? "" : ", ") + s;
            if (const auto problem = sensor::rudiz_bumble::transport_problem(s))
                problems += (problems.empty() ? "" : "; ") + s + ": " + *problem;
            else
                ++usable;
        }
        out.description = fmt::format("USB Bluetooth dongle backend (bumble) over {}", specs);
        // The worker takes the named transports as they are: one that cannot be opened makes
        // every scan fail, so it is no radio to offer.
        out.present = usable > 0;
        if (!out.present) out.description += ", which cannot be used: " + problems;
        else if (!problems.empty()) out.notes += "cannot be used: " + problems + "\n";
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

std::string radio_hint(bool scans_failed) {
    if (!radio_in_use().present) return "no Bluetooth radio here: `kelvana radio` says why and what to do\n";
    if (scans_failed) return "`kelvana radio` checks the radio the kit uses\n";
    return {};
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
