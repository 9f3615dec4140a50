#pragma once
// Names of HCI status and error codes (Core Specification, Vol 1, Part F).
#include <cstdint>
#include <string>

namespace ble::hci {

// "HCI_SUCCESS", "HCI_CONNECTION_TIMEOUT_ERROR", ...; an unassigned code gives
// "HCI_UNKNOWN_ERROR_0x" followed by two hexadecimal digits.
std::string error_name(int code);

}  // namespace ble::hci
