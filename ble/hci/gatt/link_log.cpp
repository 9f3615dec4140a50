/*
 * Builds the log texts for a link coming up and going down by joining strings, with one helper for
 * the connection handle and one for the reason code.
 */
#include "ble/hci/gatt/link_log.h"

#include <cstdio>

#include "ble/hci/defs/hci_errors.h"

namespace ble::hci {

std::string format_conn_handle(std::optional<int> handle) {
    if (!handle) return "?";
    // The longest result is "0x", eight digits and the terminator, 11 bytes: the cast turns -1
    // into 0xFFFFFFFF.
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(*handle));
    return text;
}

std::string reason_text(int reason) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(reason));
    return std::string(code) + " (" + error_name(reason) + ")";
}

std::string link_up_line(const std::string& address, const std::string& transport, std::optional<int> handle) {
    return "HCI link up: " + address + " via " + transport + ", handle=" + format_conn_handle(handle);
}

std::string link_down_line(const std::string& address, const std::string& transport, std::optional<int> handle,
                           int reason, std::optional<double> lived_seconds) {
    std::string line = "HCI link down: " + address + " via " + transport + ", handle=" + format_conn_handle(handle) +
                       ", reason=" + reason_text(reason);
    if (lived_seconds) {
        // A lifetime of 12.34 appends ", link lived 12.3s"; a text too long for the buffer is cut,
        // not overrun.
        char lived[32];
        std::snprintf(lived, sizeof lived, "%.1f", *lived_seconds);
        line += std::string(", link lived ") + lived + "s";
    }
    return line;
}

}  // namespace ble::hci
