#pragma once
// Constants of the worker module: device family identifiers, time limits and counts shared
// by the worker core and the worker subsystems (connection, streaming, scanning).
#include <string_view>

namespace sensor::radio_worker {

// Device family identifiers.
inline constexpr std::string_view SERVICE_GUID = "0000ffd0-0000-1000-8000-00805f9b34fb";
inline constexpr std::string_view RFSTAR_SERVICE_GUID = "00001812-0000-1000-8000-00805f9b34fb";
inline constexpr std::string_view ZAQ_CMD_NOTIFY_CHAR_UUID = "f000ffe1-0451-4000-b000-000000000000";
inline constexpr std::string_view ZAQ_DATA_NOTIFY_CHAR_UUID = "f000ffe2-0451-4000-b000-000000000000";
inline constexpr std::string_view RFSTAR_CMD_UUID = "00000002-0000-1000-8000-00805f9b34fb";
inline constexpr std::string_view RFSTAR_DATA_UUID = "00000003-0000-1000-8000-00805f9b34fb";

// Time limits (seconds) and counts.
inline constexpr int MAX_RECONNECT_ATTEMPTS = 5;
inline constexpr double RECONNECT_DELAY_SECONDS = 1.0;
inline constexpr double CONNECT_TIMEOUT_SECONDS = 25.0;
inline constexpr double RECONNECT_WATCHDOG_SECONDS = 40.0;
inline constexpr double RECONNECT_SETTLE_SECONDS = 1.0;
inline constexpr double SCAN_ROUND_GRACE_SECONDS = 5.0;
inline constexpr int SCAN_EMPTY_ROUND_TRANSPORT_RESET = 3;
inline constexpr double MAIN_LOOP_STALL_SECONDS = 1.0;
inline constexpr double STOP_STREAM_TIMEOUT_SECONDS = 6.0;
inline constexpr double CLIENT_DISCONNECT_TIMEOUT_SECONDS = 6.0;
inline constexpr int MULTI_START_MAX_ATTEMPTS = 3;
inline constexpr int MULTI_START_DELAY_DISPERSION_MAX_MS = 5;
inline constexpr double MULTI_START_FIRST_PACKET_TIMEOUT_SECONDS = 2.0;

}  // namespace sensor::radio_worker
