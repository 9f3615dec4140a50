/*
 * Builds the message text of the command errors from the op code, and keeps the raw values beside
 * it so a catcher can branch without parsing the message.
 */
#include "ble/hci/host/hci_error.h"

#include <cstdio>
#include <string>

#include "ble/hci/defs/hci_errors.h"

namespace ble::hci {

namespace {
std::string opcode_text(uint16_t opcode) {
    // Op code 0xC03 becomes 0x0C03: six characters and the terminator fit.
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", opcode);
    return text;
}
}  // namespace

HciError::HciError(uint16_t opcode, uint8_t status)
    : std::runtime_error("HCI command " + opcode_text(opcode) + " failed: " + error_name(status)),
      _opcode(opcode),
      _status(status) {}

HciTimeoutError::HciTimeoutError(uint16_t opcode)
    : std::runtime_error("HCI command " + opcode_text(opcode) + " timed out"), _opcode(opcode) {}

}  // namespace ble::hci
