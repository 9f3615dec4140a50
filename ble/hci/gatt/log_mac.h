#pragma once
// The MAC text that routes a log line about a link to that device's own log.
#include <optional>
#include <string>
#include <string_view>

namespace ble::hci {

// What precedes the first "/" (the address type suffix), trimmed and upper-cased, when it
// is 17 characters long; otherwise nothing. Separators are kept as they are.
std::optional<std::string> address_to_log_mac(std::string_view address);

}  // namespace ble::hci
