#pragma once
// Windows: the Plug and Play view of the plugged known dongles, from the status script.
// libusb does not see a dongle that Plug and Play disabled or left in an error state,
// so this second view is what tells the setup that such a dongle is there.
#include "sensor/dongle/usb_radio_pool/setup_host.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sensor::usb_radio_pool {

inline constexpr const char* STATUS_SCRIPT = "check_dongle_status.ps1";

struct PnpDongleStatus {
    int64_t total = 0;                // known dongles Plug and Play sees, faulty ones included
    nlohmann::ordered_json devices;   // always an array, entries as the script printed them
};

// The script's answer as a record; throws std::runtime_error with the reason when it is
// unusable (not JSON, not an object, "total" not a whole number).
PnpDongleStatus parse_pnp_dongle_status(std::string_view output);

// Absent, with a warning saying why, when the script is missing, cannot be started or gives an
// unusable answer.
std::optional<PnpDongleStatus> _windows_pnp_dongle_status(const SetupHost& host);

// Judgement of one entry; entries that are not objects are never judged.
bool pnp_entry_has_problem(const nlohmann::ordered_json& entry);
bool pnp_entry_off_winusb(const nlohmann::ordered_json& entry);

}  // namespace sensor::usb_radio_pool
