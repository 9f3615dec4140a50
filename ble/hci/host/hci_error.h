#pragma once
#include <cstdint>
#include <stdexcept>

namespace ble::hci {

// A command the controller refused: its op code and the status it answered.
class HciError : public std::runtime_error {
public:
    HciError(uint16_t opcode, uint8_t status);
    uint16_t opcode() const { return _opcode; }
    uint8_t status() const { return _status; }

private:
    uint16_t _opcode;
    uint8_t _status;
};

// A command the controller did not answer within its limit.
class HciTimeoutError : public std::runtime_error {
public:
    explicit HciTimeoutError(uint16_t opcode);
    uint16_t opcode() const { return _opcode; }

private:
    uint16_t _opcode;
};

// The transport went away while commands waited.
class HciTransportLost : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace ble::hci
