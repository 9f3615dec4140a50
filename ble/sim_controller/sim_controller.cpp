#include "ble/sim_controller/sim_controller.h"

namespace ble::sim {

namespace {
constexpr uint8_t H4_COMMAND = 0x01;
constexpr uint8_t H4_EVENT = 0x04;
constexpr uint8_t EVT_COMMAND_COMPLETE = 0x0E;
constexpr uint8_t EVT_COMMAND_STATUS = 0x0F;
constexpr uint8_t EVT_LE_META = 0x3E;
constexpr uint8_t LE_ADVERTISING_REPORT = 0x02;
constexpr uint8_t ADV_IND = 0x00;
constexpr uint8_t SCAN_RSP = 0x04;
constexpr uint8_t UNKNOWN_HCI_COMMAND = 0x01;

// Op codes, OGF << 10 | OCF.
constexpr uint16_t SET_EVENT_MASK = 0x0C01;
constexpr uint16_t RESET = 0x0C03;
constexpr uint16_t READ_LOCAL_VERSION = 0x1001;
constexpr uint16_t READ_LOCAL_COMMANDS = 0x1002;
constexpr uint16_t READ_LOCAL_FEATURES = 0x1003;
constexpr uint16_t READ_LOCAL_EXT_FEATURES = 0x1004;
constexpr uint16_t READ_BD_ADDR = 0x1009;
constexpr uint16_t LE_SET_EVENT_MASK = 0x2001;
constexpr uint16_t LE_READ_BUFFER_SIZE = 0x2002;
constexpr uint16_t LE_READ_LOCAL_FEATURES = 0x2003;
constexpr uint16_t LE_SET_RANDOM_ADDRESS = 0x2005;
constexpr uint16_t LE_SET_SCAN_PARAMETERS = 0x200B;
constexpr uint16_t LE_SET_SCAN_ENABLE = 0x200C;

uint8_t lo(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }
uint8_t hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
}  // namespace

SimController::SimController(SimControllerOptions options, Output output)
    : _options(std::move(options)), _output(std::move(output)), _credits(1) {}

void SimController::add_advertiser(SimAdvertiser advertiser) {
    std::lock_guard lock(_mu);
    _advertisers.push_back(std::move(advertiser));
}

void SimController::receive(std::span<const uint8_t> bytes) {
    std::unique_lock lock(_mu);
    _in.insert(_in.end(), bytes.begin(), bytes.end());
    // A command: indicator 0x01, op code (2, little-endian), length, parameters.
    while (!_in.empty()) {
        if (_in[0] != H4_COMMAND) {
            ++_framing_errors;
            _in.clear();
            return;
        }
        if (_in.size() < 4 || _in.size() < 4u + _in[3]) return;
        const uint16_t opcode = static_cast<uint16_t>(_in[1] | (_in[2] << 8));
        std::vector<uint8_t> parameters(_in.begin() + 4, _in.begin() + 4 + _in[3]);
        _in.erase(_in.begin(), _in.begin() + 4 + _in[3]);
        on_command(opcode, parameters);
    }
}

void SimController::emit(std::vector<uint8_t> h4, bool grants_credit) {
    if (_hold) {
        _held.emplace_back(std::move(h4), grants_credit);
        return;
    }
    // The host may send again once it has read the answer, not before.
    if (grants_credit) _credits = _options.num_hci_command_packets;
    _output(std::move(h4));
}

void SimController::answer(std::vector<uint8_t> event) { emit(std::move(event), true); }

void SimController::command_complete(uint16_t opcode, std::vector<uint8_t> rp) {
    std::vector<uint8_t> e{H4_EVENT, EVT_COMMAND_COMPLETE, static_cast<uint8_t>(3 + rp.size()),
                           _options.num_hci_command_packets, lo(opcode), hi(opcode)};
    e.insert(e.end(), rp.begin(), rp.end());
    answer(std::move(e));
}

void SimController::command_status(uint16_t opcode, uint8_t status) {
    answer({H4_EVENT, EVT_COMMAND_STATUS, 4, status, _options.num_hci_command_packets, lo(opcode), hi(opcode)});
}

std::vector<uint8_t> SimController::supported_commands() const {
    std::vector<uint8_t> bits(64, 0);
    bits[5] = 0xC0;   // Set Event Mask, Reset
    bits[14] = 0x68;  // Read Local Version Information, Supported Features, Extended Features
    bits[15] = 0x02;  // Read BD_ADDR
    bits[25] = 0x17;  // LE Set Event Mask, Read Buffer Size, Read Local Features, Set Random Address
    bits[26] = 0x1C;  // LE Set Scan Parameters, Set Scan Enable, Create Connection
    if (_options.claims_extended_create_connection) bits[37] = 0x80;
    return bits;
}

void SimController::on_command(uint16_t opcode, std::span<const uint8_t> p) {
    _received.push_back(opcode);
    if (--_credits < 0) {
        ++_credit_violations;
        _credits = 0;
    }
    if (_options.silent_opcodes.contains(opcode)) return;
    if (auto refused = _options.refused_opcodes.find(opcode); refused != _options.refused_opcodes.end()) {
        command_status(opcode, refused->second);
        return;
    }
    switch (opcode) {
    case RESET:
        _scanning = false;
        command_complete(opcode, {0x00});
        return;
    case SET_EVENT_MASK:
    case LE_SET_EVENT_MASK:
    case LE_SET_RANDOM_ADDRESS:
        command_complete(opcode, {0x00});
        return;
    case READ_LOCAL_VERSION:
        // HCI 5.0, revision 0x0100, LMP 5.0, company 0xFFFF (none), LMP subversion 0x0001.
        command_complete(opcode, {0x00, 0x09, 0x00, 0x01, 0x09, 0xFF, 0xFF, 0x01, 0x00});
        return;
    case READ_LOCAL_COMMANDS: {
        std::vector<uint8_t> rp{0x00};
        auto bits = supported_commands();
        rp.insert(rp.end(), bits.begin(), bits.end());
        command_complete(opcode, rp);
        return;
    }
    case READ_LOCAL_FEATURES:
        // LE Supported (Controller), BR/EDR Not Supported: bits 38 and 37.
        command_complete(opcode, {0x00, 0, 0, 0, 0, 0x60, 0, 0, 0});
        return;
    case READ_LOCAL_EXT_FEATURES: {
        const uint8_t page = p.empty() ? 0 : p[0];
        if (!_options.malformed_extended_features) {
            command_complete(opcode, {0x00, page, 0x00, 0, 0, 0, 0, 0x60, 0, 0, 0});
            return;
        }
        if (page == 0) {
            std::vector<uint8_t> e{H4_EVENT, EVT_COMMAND_COMPLETE, 3 + 11 - 1, _options.num_hci_command_packets,
                                   lo(opcode), hi(opcode), 0x00, 0x00, 0x02, 0, 0, 0, 0, 0x60, 0, 0, 0};
            answer(std::move(e));
        } else {
            command_complete(opcode, {0x00, page, 0xA5, 0x5A, 0xFF, 0x13, 0x37, 0xEE, 0x01, 0x99, 0x42});
        }
        return;
    }
    case READ_BD_ADDR: {
        std::vector<uint8_t> rp{0x00};
        rp.insert(rp.end(), _options.public_address_le.begin(), _options.public_address_le.end());
        command_complete(opcode, rp);
        return;
    }
    case LE_READ_LOCAL_FEATURES:
        command_complete(opcode, {0x00, 0x01, 0, 0, 0, 0, 0, 0, 0});
        return;
    case LE_READ_BUFFER_SIZE:
        // 251-octet LE ACL packets, 8 of them.
        command_complete(opcode, {0x00, 0xFB, 0x00, 0x08});
        return;
    case LE_SET_SCAN_PARAMETERS:
        if (p.size() != 7) {
            command_complete(opcode, {0x12});  // Invalid HCI Command Parameters
            return;
        }
        _active = p[0] == 0x01;
        command_complete(opcode, {0x00});
        return;
    case LE_SET_SCAN_ENABLE:
        if (p.size() != 2) {
            command_complete(opcode, {0x12});
            return;
        }
        _scanning = p[0] == 0x01;
        command_complete(opcode, {0x00});
        return;
    default:
        command_complete(opcode, {UNKNOWN_HCI_COMMAND});
    }
}

void SimController::report(const SimAdvertiser& a, uint8_t event_type, const std::vector<uint8_t>& data) {
    // LE Meta: sub-event, one report: event type, address type, address, data length, data, RSSI.
    std::vector<uint8_t> e{H4_EVENT, EVT_LE_META, static_cast<uint8_t>(2 + 1 + 1 + 6 + 1 + data.size() + 1),
                           LE_ADVERTISING_REPORT, 0x01, event_type, a.address_type};
    e.insert(e.end(), a.address_le.begin(), a.address_le.end());
    e.push_back(static_cast<uint8_t>(data.size()));
    e.insert(e.end(), data.begin(), data.end());
    e.push_back(static_cast<uint8_t>(a.rssi));
    emit(std::move(e), false);
}

void SimController::advertising_tick() {
    std::lock_guard lock(_mu);
    if (!_scanning) return;
    for (const auto& a : _advertisers) {
        report(a, ADV_IND, a.adv_data);
        if (_active) report(a, SCAN_RSP, a.scan_response);
    }
}

void SimController::hold_answers(bool hold) {
    std::lock_guard lock(_mu);
    _hold = hold;
    if (hold) return;
    auto held = std::move(_held);
    _held.clear();
    for (auto& [h4, grants] : held) emit(std::move(h4), grants);
}

std::vector<uint16_t> SimController::received_opcodes() const {
    std::lock_guard lock(_mu);
    return _received;
}
bool SimController::scanning() const {
    std::lock_guard lock(_mu);
    return _scanning;
}
bool SimController::active_scanning() const {
    std::lock_guard lock(_mu);
    return _active;
}
int SimController::credit_violations() const {
    std::lock_guard lock(_mu);
    return _credit_violations;
}
int SimController::framing_errors() const {
    std::lock_guard lock(_mu);
    return _framing_errors;
}

}  // namespace ble::sim
