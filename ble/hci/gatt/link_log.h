#pragma once
// The link-up and link-down lines of a client's link, with the pieces they are made of.
#include <cstdint>
#include <optional>
#include <string>

namespace ble::hci {

// "0x0040" (at least four upper-case hexadecimal digits); "?" without a handle.
std::string format_conn_handle(std::optional<int> handle);
// "0x13 (HCI_REMOTE_USER_TERMINATED_CONNECTION_ERROR)": at least two digits, and the code's name.
std::string reason_text(int reason);

// "HCI link up: <address> via <transport>, handle=<handle>"
std::string link_up_line(const std::string& address, const std::string& transport, std::optional<int> handle);
// "HCI link down: <address> via <transport>, handle=<handle>, reason=<reason>[, link lived <s>s]",
// the lifetime with one decimal, left out when the link was never seen up.
std::string link_down_line(const std::string& address, const std::string& transport, std::optional<int> handle,
                           int reason, std::optional<double> lived_seconds);

}  // namespace ble::hci
