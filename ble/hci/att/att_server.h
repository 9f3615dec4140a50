#pragma once
// The server side of ATT as a central with no attributes of its own needs it: a peer may
// still exchange the MTU (many do right after connecting) or discover the central's
// database, and waits for each answer until its transaction time-out, after which its
// bearer is dead for the rest of the link. Requests are answered with an Error Response
// over the empty database; commands (Write Command, Signed Write Command) are ignored, as
// the protocol asks of a server that does not support them.
#include <cstdint>
#include <span>
#include <vector>

namespace ble::hci::att {

inline constexpr uint8_t COMMAND_FLAG = 0x40;
// ATT error codes (ECODE_: the Windows headers define ERROR_INVALID_HANDLE as a macro).
inline constexpr uint8_t ECODE_INVALID_HANDLE = 0x01;
inline constexpr uint8_t ECODE_INVALID_PDU = 0x04;
inline constexpr uint8_t ECODE_REQUEST_NOT_SUPPORTED = 0x06;
inline constexpr uint8_t ECODE_ATTRIBUTE_NOT_FOUND = 0x0A;

// What a received PDU is to the bearer.
enum class PduKind {
    Response,      // answers one of the kit's requests
    Request,       // the peer asks; it waits for an answer
    Notification,  // Handle Value Notification
    Indication,    // Handle Value Indication, confirmed
    Ignored,       // commands, confirmations, notifications the kit never enabled
};
PduKind kind_of(uint8_t opcode);

std::vector<uint8_t> error_response(uint8_t request, uint16_t handle, uint8_t code);

// The Error Response to a peer's request (any but Exchange MTU) over an empty database:
// "attribute not found" for the discovery and find requests over a valid handle range,
// "invalid handle" for an invalid range, "invalid PDU" for one too short to hold its
// range, "request not supported" for every other request.
std::vector<uint8_t> answer_over_empty_database(std::span<const uint8_t> request);

}  // namespace ble::hci::att
