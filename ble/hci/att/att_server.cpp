#include "ble/hci/att/att_server.h"

#include "ble/hci/defs/byte_reader.h"

namespace ble::hci::att {

namespace {
// Requests that search a handle range: Find Information, Find By Type Value, Read By Type,
// Read By Group Type. Each starts with its starting and ending handle.
bool searches_a_range(uint8_t opcode) { return opcode == 0x04 || opcode == 0x06 || opcode == 0x08 || opcode == 0x10; }
}  // namespace

PduKind kind_of(uint8_t opcode) {
    if (opcode & COMMAND_FLAG) return PduKind::Ignored;
    switch (opcode) {
    case 0x01:  // Error Response
    case 0x03:  // Exchange MTU Response
    case 0x05:  // Find Information Response
    case 0x07:  // Find By Type Value Response
    case 0x09:  // Read By Type Response
    case 0x0B:  // Read Response
    case 0x0D:  // Read Blob Response
    case 0x0F:  // Read Multiple Response
    case 0x11:  // Read By Group Type Response
    case 0x13:  // Write Response
    case 0x17:  // Prepare Write Response
    case 0x19:  // Execute Write Response
    case 0x21:  // Read Multiple Variable Response
        return PduKind::Response;
    case 0x1B:
        return PduKind::Notification;
    case 0x1D:
        return PduKind::Indication;
    case 0x1E:  // Handle Value Confirmation: the kit sends no indications
    case 0x23:  // Multiple Handle Value Notification: never enabled by the kit
        return PduKind::Ignored;
    default:
        // Every other op code without the command flag is a request, known or not: a
        // server answers one it does not support with "request not supported".
        return PduKind::Request;
    }
}

std::vector<uint8_t> error_response(uint8_t request, uint16_t handle, uint8_t code) {
    std::vector<uint8_t> pdu{0x01, request};
    put_u16(pdu, handle);
    pdu.push_back(code);
    return pdu;
}

std::vector<uint8_t> answer_over_empty_database(std::span<const uint8_t> request) {
    const uint8_t opcode = request.empty() ? 0 : request[0];
    if (!searches_a_range(opcode)) return error_response(opcode, 0x0000, ECODE_REQUEST_NOT_SUPPORTED);
    ByteReader r(request.subspan(1));
    auto start = r.u16();
    auto end = r.u16();
    if (!start || !end) return error_response(opcode, 0x0000, ECODE_INVALID_PDU);
    if (*start == 0 || *start > *end) return error_response(opcode, *start, ECODE_INVALID_HANDLE);
    return error_response(opcode, *start, ECODE_ATTRIBUTE_NOT_FOUND);
}

}  // namespace ble::hci::att
