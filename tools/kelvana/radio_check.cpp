#include "tools/kelvana/radio_check.h"

#include <fmt/core.h>

#include "ble/platform/platform_radio.h"

namespace kelvana {

int print_radio() {
    const auto radio = ble::platform_radio();
    switch (radio.kind) {
        case ble::RadioKind::simulated:
            fmt::print("radio: simulated sensors (scenario {})\n", radio.detail);
            return 0;
        case ble::RadioKind::bluez:
            fmt::print("radio: {} on the system bus\n", radio.detail);
            return 0;
        case ble::RadioKind::none:
            break;
    }
    fmt::print(stderr, "kelvana: {} ({})\n", ble::kNoRadioHint, radio.detail);
    return 1;
}

}  // namespace kelvana
