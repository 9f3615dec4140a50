#pragma once
// Process-wide flags and constants of the kit that several modules read at the moment
// of use, and the entry of the USB dongle setup check.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace sensor::common_tools {

inline constexpr std::string_view TAG = "common_tools";

// Set at the start of the kit's shut-down and never cleared.
inline std::atomic<bool> _terminated{false};

// Time limit in seconds read by the hub's scan and the session's connect. Changing it
// does not change DEFAULT_TIMEOUT, the fixed default limit of the call bridges.
inline std::atomic<int> TIMEOUT{10};
inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{10};

inline constexpr size_t RUDIZ_RESULT_QUEUE_MAXSIZE = 2000;
inline constexpr size_t RUDIZ_DATA_QUEUE_MAXSIZE = 2000;

// Name of the worker's BLE backend as last reported ("rudiz" until then).
std::string ble_backend_name();
void set_ble_backend_name(std::string_view name);

// The dongle setup check lives in the dongle module, which depends on this one; it
// registers itself here (DongleSetupCheck returns "OK: <n>" or "Error: ...").
using DongleSetupCheck = std::function<std::string()>;
void register_dongle_setup_check(DongleSetupCheck check);

// Runs the registered check on the calling thread and returns its text unchanged.
// Its errors reach the caller; with nothing registered it throws std::logic_error.
std::string checkSetupDongle();

}  // namespace sensor::common_tools
