/*
 * Cuts, trims and upper-cases an address text, and yields it only at the length of a MAC.
 */
#include "ble/hci/gatt/log_mac.h"

#include <cctype>

namespace ble::hci {

std::optional<std::string> address_to_log_mac(std::string_view address) {
    // Without a "/", find gives npos and substr keeps the whole text.
    address = address.substr(0, address.find('/'));
    while (!address.empty() && std::isspace(static_cast<unsigned char>(address.front()))) address.remove_prefix(1);
    while (!address.empty() && std::isspace(static_cast<unsigned char>(address.back()))) address.remove_suffix(1);
    if (address.size() != 17) return std::nullopt;
    std::string mac(address);
    for (auto& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return mac;
}

}  // namespace ble::hci
