#pragma once
// A simulated BLE controller behind an H4 byte stream: it answers the commands a host
// sends to reset, initialise and scan, and reports the advertisers it hears. Its answers
// are built here byte by byte from the Core Specification's formats, apart from the host.
// Thread-safe: bytes may arrive on one thread while ticks and inspection come from others.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "ble/sim_controller/sim_advertiser.h"

namespace ble::sim {

struct SimControllerOptions {
    uint8_t num_hci_command_packets = 1;
    // Commands never answered (the host's command time-out).
    std::set<uint16_t> silent_opcodes;
    // Commands refused with a Command Status carrying this error code.
    std::map<uint16_t, uint8_t> refused_opcodes;
    // Claims LE Extended Create Connection in its supported commands.
    bool claims_extended_create_connection = true;
    // Answers Read Local Extended Features as some controllers do: page 0 with a length one
    // octet short (the octet left over then reads as the start of the next packet), other
    // pages with garbage.
    bool malformed_extended_features = false;
    std::array<uint8_t, 6> public_address_le{0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
};

class SimController {
public:
    using Output = std::function<void(std::vector<uint8_t>)>;  // H4 bytes for the host

    SimController(SimControllerOptions options, Output output);

    void add_advertiser(SimAdvertiser advertiser);
    // Bytes from the host (H4, commands only).
    void receive(std::span<const uint8_t> bytes);
    // One advertising round while scanning: every advertiser once (with its scan response
    // when scanning actively).
    void advertising_tick();

    // Answers are kept back while held, and sent in order once released.
    void hold_answers(bool hold);

    std::vector<uint16_t> received_opcodes() const;
    bool scanning() const;
    bool active_scanning() const;
    // Commands that arrived while the host had no credit for them.
    int credit_violations() const;
    // Broken input from the host (an unknown packet indicator, a data packet).
    int framing_errors() const;

private:
    void on_command(uint16_t opcode, std::span<const uint8_t> parameters);
    void answer(std::vector<uint8_t> event);
    void command_complete(uint16_t opcode, std::vector<uint8_t> return_parameters);
    void command_status(uint16_t opcode, uint8_t status);
    void report(const SimAdvertiser& a, uint8_t event_type, const std::vector<uint8_t>& data);
    void emit(std::vector<uint8_t> h4, bool grants_credit);
    std::vector<uint8_t> supported_commands() const;

    SimControllerOptions _options;
    Output _output;
    mutable std::mutex _mu;
    std::vector<uint8_t> _in;
    std::vector<SimAdvertiser> _advertisers;
    std::vector<uint16_t> _received;
    int _credits;
    int _credit_violations = 0;
    int _framing_errors = 0;
    bool _scanning = false;
    bool _active = false;
    bool _hold = false;
    std::vector<std::pair<std::vector<uint8_t>, bool>> _held;
};

}  // namespace ble::sim
