/*
 * Plays the controller end of an HCI stream in H4 framing. Host bytes enter through receive, which
 * cuts them into commands and ACL packets; events and ACL data leave through emit, which writes
 * them out or queues them while answers are held. Connection commands change the table of links,
 * and ACL data on a link is reassembled into L2CAP frames for a responder. One mutex guards this
 * state, and the output, link listener and responder are called with it held. There is no thread
 * here: advertising reports go out when advertising_tick is called.
 */
#include "ble/sim_controller/sim_controller.h"

#include <algorithm>

namespace ble::sim {

namespace {
constexpr uint8_t H4_COMMAND = 0x01;
constexpr uint8_t H4_ACL = 0x02;
constexpr uint8_t H4_EVENT = 0x04;
constexpr uint8_t EVT_DISCONNECTION_COMPLETE = 0x05;
constexpr uint8_t EVT_NUMBER_OF_COMPLETED_PACKETS = 0x13;
constexpr uint8_t EVT_HARDWARE_ERROR = 0x10;
constexpr uint8_t LE_CONNECTION_COMPLETE = 0x01;
constexpr uint8_t LE_CONNECTION_UPDATE_COMPLETE = 0x03;
constexpr uint8_t LE_ENHANCED_CONNECTION_COMPLETE = 0x0A;
constexpr uint8_t UNKNOWN_CONNECTION_IDENTIFIER = 0x02;
constexpr uint8_t COMMAND_DISALLOWED = 0x0C;
constexpr uint8_t LOCAL_HOST_TERMINATED = 0x16;
constexpr uint16_t FIRST_HANDLE = 0x0040;
constexpr uint8_t EVT_COMMAND_COMPLETE = 0x0E;
constexpr uint8_t EVT_COMMAND_STATUS = 0x0F;
constexpr uint8_t EVT_LE_META = 0x3E;
constexpr uint8_t LE_ADVERTISING_REPORT = 0x02;
constexpr uint8_t ADV_IND = 0x00;
constexpr uint8_t SCAN_RSP = 0x04;
constexpr uint8_t UNKNOWN_HCI_COMMAND = 0x01;
constexpr uint8_t RESET_ENDS_LINK = 0x16;  // what the peer is told: terminated by the local host
constexpr uint8_t LOST_SILENTLY = 0x08;    // what the peer sees: the link timed out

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
constexpr uint16_t DISCONNECT = 0x0406;
constexpr uint16_t LE_CREATE_CONNECTION = 0x200D;
constexpr uint16_t LE_CREATE_CONNECTION_CANCEL = 0x200E;
constexpr uint16_t LE_CONNECTION_UPDATE = 0x2013;
constexpr uint16_t LE_EXTENDED_CREATE_CONNECTION = 0x2043;
// Little-endian: 0x34, 0x12 reads as 0x1234. There is no bounds check, so callers test the size
// first.
uint16_t u16_at(std::span<const uint8_t> p, size_t i) { return static_cast<uint16_t>(p[i] | (p[i + 1] << 8)); }

uint8_t lo(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }
uint8_t hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
}  // namespace

// A host may send one command before it has seen any answer, hence one credit at the start.
SimController::SimController(SimControllerOptions options, Output output)
    : _options(std::move(options)), _output(std::move(output)), _credits(1) {}

// Seen by later ticks and connection requests; a request that is already waiting is not matched
// against it.
void SimController::add_advertiser(SimAdvertiser advertiser) {
    std::lock_guard lock(_mu);
    _advertisers.push_back(std::move(advertiser));
}

std::vector<SimAdvertiser> SimController::advertisers() const {
    std::lock_guard lock(_mu);
    return _advertisers;
}

// The stream has no packet boundaries, so bytes collect in _in and the loop takes out every
// complete packet, leaving a partial one for the next call.
void SimController::receive(std::span<const uint8_t> bytes) {
    std::unique_lock lock(_mu);
    _in.insert(_in.end(), bytes.begin(), bytes.end());
    // A command: indicator 0x01, op code (2, little-endian), length, parameters.
    // ACL data: indicator 0x02, handle and flags (2), data length (2), data.
    while (!_in.empty()) {
        if (_in[0] == H4_ACL) {
            // The length field ends at the fifth octet, so it cannot be read earlier. With 02 40
            // 20 05 00 the length is 5 and the packet is complete at 10 octets.
            if (_in.size() < 5) return;
            const size_t length = _in[3] | (_in[4] << 8);
            if (_in.size() < 5 + length) return;
            std::vector<uint8_t> data(_in.begin() + 5, _in.begin() + 5 + length);
            // The header and data are copied out before the erase, which would otherwise shift
            // them away.
            const uint16_t handle_flags = u16_at(_in, 1);
            _in.erase(_in.begin(), _in.begin() + 5 + length);
            on_acl(handle_flags, data);
            continue;
        }
        // An unknown indicator gives no length to skip by, so everything buffered is dropped and
        // parsing starts afresh with the next bytes received.
        if (_in[0] != H4_COMMAND) {
            ++_framing_errors;
            _in.clear();
            return;
        }
        // The first test makes sure the length octet exists before the second reads it. A command
        // without parameters, such as 01 03 0C 00 for Reset, is complete at 4 octets.
        if (_in.size() < 4 || _in.size() < 4u + _in[3]) return;
        const uint16_t opcode = static_cast<uint16_t>(_in[1] | (_in[2] << 8));
        std::vector<uint8_t> parameters(_in.begin() + 4, _in.begin() + 4 + _in[3]);
        _in.erase(_in.begin(), _in.begin() + 4 + _in[3]);
        on_command(opcode, parameters);
    }
}

// While answers are held, events and ACL data of every kind queue here in order, each with its
// credit mark, so a held answer gives the host no credit until it is released.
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

// The length counts the credit octet, the two op code octets and the return parameters: the 65
// octets of the supported commands answer give 68. It is one octet, so rp may have at most 252.
void SimController::command_complete(uint16_t opcode, std::vector<uint8_t> rp) {
    std::vector<uint8_t> e{H4_EVENT, EVT_COMMAND_COMPLETE, static_cast<uint8_t>(3 + rp.size()),
                           _options.num_hci_command_packets, lo(opcode), hi(opcode)};
    e.insert(e.end(), rp.begin(), rp.end());
    answer(std::move(e));
}

// Unlike Command Complete, the status comes before the credit count and op code; those four octets
// are the fixed length.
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
    // The option changes only what is claimed: on_command takes the extended op code either way.
    if (_options.claims_extended_create_connection) bits[37] = 0x80;
    return bits;
}

void SimController::on_command(uint16_t opcode, std::span<const uint8_t> p) {
    // Logged before anything can turn the command away, so silent, refused and unknown op codes
    // show up in received_opcodes too.
    _received.push_back(opcode);
    // Each command spends a credit and an answer that goes out restores the full count. If one
    // credit is left and answers are held, the first command takes it to 0 and the second to -1,
    // which counts as a violation and is put back to 0. The command is still carried out.
    if (--_credits < 0) {
        ++_credit_violations;
        _credits = 0;
    }
    // No answer means no credit comes back either. This test comes first, so an op code that is
    // both silent and refused stays silent.
    if (_options.silent_opcodes.contains(opcode)) return;
    if (auto refused = _options.refused_opcodes.find(opcode); refused != _options.refused_opcodes.end()) {
        command_status(opcode, refused->second);
        return;
    }
    switch (opcode) {
    case RESET:
        // A reset ends every link without a Disconnection Complete: the host that asked
        // for it forgets its links itself.
        if (!_options.scanning_survives_reset) _scanning = false;
        // A connection request that was still waiting is dropped without a completion event.
        _pending_connect.reset();
        while (!_links.empty()) forget_link(*_links.begin(), RESET_ENDS_LINK);
        // Sent last, so the link listener has heard of every ended link before the host can read
        // the answer.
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
        // Without a parameter the request counts as one for page 0.
        const uint8_t page = p.empty() ? 0 : p[0];
        if (!_options.malformed_extended_features) {
            command_complete(opcode, {0x00, page, 0x00, 0, 0, 0, 0, 0x60, 0, 0, 0});
            return;
        }
        // Built by hand because command_complete would write the right length. The length here is
        // 13 but 14 octets follow, so a host that goes by it finds the last 0x00 where the next
        // packet indicator belongs.
        if (page == 0) {
            std::vector<uint8_t> e{H4_EVENT, EVT_COMMAND_COMPLETE, 3 + 11 - 1, _options.num_hci_command_packets,
                                   lo(opcode), hi(opcode), 0x00, 0x00, 0x02, 0, 0, 0, 0, 0x60, 0, 0, 0};
            answer(std::move(e));
        } else {
            // Framing is correct for the other pages; only the contents differ from the
            // well-formed answer.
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
        // Parameters can change only between scans, so the host has to disable scanning first.
        if (_scanning) {
            command_complete(opcode, {COMMAND_DISALLOWED});  // not while scanning
            return;
        }
        // Any type other than 0x01 counts as passive, and advertising_tick then leaves out the
        // scan responses.
        _active = p[0] == 0x01;
        command_complete(opcode, {0x00});
        return;
    case LE_SET_SCAN_ENABLE:
        if (p.size() != 2) {
            command_complete(opcode, {0x12});
            return;
        }
        // The second octet, the duplicate filter, has no effect: every tick reports every
        // advertiser again.
        _scanning = p[0] == 0x01;
        command_complete(opcode, {0x00});
        return;
    case LE_CREATE_CONNECTION:
    case LE_EXTENDED_CREATE_CONNECTION:
        create_connection(opcode, p);
        return;
    case LE_CREATE_CONNECTION_CANCEL:
        if (!_pending_connect) {
            command_complete(opcode, {COMMAND_DISALLOWED});
            return;
        }
        // The link wins the race against the cancel: the host reads a successful connection first
        // and then a refused cancel. The request is cleared only after open_link has read it
        // through the reference.
        if (_options.link_comes_up_at_cancel) {
            open_link(*_pending_connect);
            _pending_connect.reset();
            command_complete(opcode, {COMMAND_DISALLOWED});
            return;
        }
        // A successful cancel takes two events: the command's own answer, then a connection
        // completion with status 0x02 and handle 0, in the legacy or enhanced form of the request
        // it ends.
        command_complete(opcode, {0x00});
        connection_complete(UNKNOWN_CONNECTION_IDENTIFIER, 0, _pending_connect->peer, _pending_connect->peer_type, 0, 0,
                            0, _pending_connect->opcode == LE_EXTENDED_CREATE_CONNECTION);
        _pending_connect.reset();
        return;
    case DISCONNECT: {
        // The size test must come first, as u16_at would read past the end of a short command.
        if (p.size() != 3 || !_links.contains(u16_at(p, 0))) {
            command_status(opcode, UNKNOWN_CONNECTION_IDENTIFIER);
            return;
        }
        // The command is accepted first, and the end of the link follows as a separate event.
        command_status(opcode, 0x00);
        disconnection_complete(u16_at(p, 0), LOCAL_HOST_TERMINATED);
        return;
    }
    case LE_CONNECTION_UPDATE: {
        if (p.size() != 14 || !_links.contains(u16_at(p, 0))) {
            command_status(opcode, UNKNOWN_CONNECTION_IDENTIFIER);
            return;
        }
        // Keeps the request as the host sent it, all seven fields, for connection_updates.
        _updates.push_back({u16_at(p, 0), u16_at(p, 2), u16_at(p, 4), u16_at(p, 6), u16_at(p, 8), u16_at(p, 10),
                            u16_at(p, 12)});
        command_status(opcode, 0x00);
        // LE Meta: sub-event, status, handle, interval, latency, supervision time-out.
        std::vector<uint8_t> e{H4_EVENT, EVT_LE_META, 10, LE_CONNECTION_UPDATE_COMPLETE, 0x00, p[0], p[1], p[4], p[5],
                               p[6], p[7], p[8], p[9]};
        // The new interval is the maximum asked for: a request for 24 to 40 reports 40. Latency
        // and time-out are echoed. The status above already returned the credit, so this event
        // grants none.
        emit(std::move(e), false);
        return;
    }
    default:
        // Unknown commands are still answered, so the host gets its credit back and does not wait.
        command_complete(opcode, {UNKNOWN_HCI_COMMAND});
    }
}

void SimController::create_connection(uint16_t opcode, std::span<const uint8_t> p) {
    // Legacy: scan interval, window, filter policy, peer type, peer (6), own type, then the
    // connection fields. Extended: filter policy, own type, peer type, peer (6), PHYs, then
    // per PHY scan interval, window and the connection fields.
    const bool extended = opcode == LE_EXTENDED_CREATE_CONNECTION;
    // The extended form is 10 octets plus 16 per PHY, so only a request with exactly one PHY fits;
    // two PHYs make 42 octets and are refused with 0x12.
    const size_t expected = extended ? 26 : 25;
    // One request may wait at a time. A wrong size is reported ahead of a request already waiting.
    if (p.size() != expected || _pending_connect) {
        command_status(opcode, p.size() != expected ? 0x12 : COMMAND_DISALLOWED);
        return;
    }
    const size_t peer_at = extended ? 3 : 6;
    const size_t fields_at = extended ? 14 : 13;
    // The peer type is the octet just before the address. The connection fields begin with the
    // minimum interval, so + 2 picks the maximum, which becomes the link's interval.
    PendingConnect pending{opcode, {}, p[peer_at - 1], u16_at(p, fields_at + 2), u16_at(p, fields_at + 4),
                           u16_at(p, fields_at + 6)};
    std::copy(p.begin() + peer_at, p.begin() + peer_at + 6, pending.peer.begin());
    command_status(opcode, 0x00);
    // Matched by address alone; neither the address type nor whether a scan is running matters.
    const bool known = std::any_of(_advertisers.begin(), _advertisers.end(),
                                   [&](const SimAdvertiser& a) { return a.address_le == pending.peer; });
    if (!known) {
        _pending_connect = pending;  // waits for a cancel, as for a peer out of range
        return;
    }
    open_link(pending);
}

// Takes the lowest free handle: with 0x0040 and 0x0042 in use the new link gets 0x0041. Handles of
// ended links are therefore used again.
void SimController::open_link(const PendingConnect& pending) {
    uint16_t handle = FIRST_HANDLE;
    while (_links.contains(handle)) ++handle;
    _links.insert(handle);
    _link_peers[handle] = pending.peer;
    // The link is in both tables and its completion event is emitted before the listener hears of
    // it, so anything the listener sends comes after that event.
    connection_complete(0x00, handle, pending.peer, pending.peer_type, pending.interval, pending.latency,
                        pending.timeout, pending.opcode == LE_EXTENDED_CREATE_CONNECTION);
    if (_link_listener) _link_listener(handle, pending.peer, true, 0x00);
}

// The length is 19, or 31 with the two 6-octet private addresses of the enhanced form, which are
// sent as zeros. A wrong count would put the host out of step with the stream.
void SimController::connection_complete(uint8_t status, uint16_t handle, const std::array<uint8_t, 6>& peer,
                                        uint8_t peer_type, uint16_t interval, uint16_t latency, uint16_t timeout,
                                        bool enhanced) {
    // Status, handle, role (central), peer type, peer, [local and peer RPA], interval,
    // latency, supervision time-out, central clock accuracy.
    std::vector<uint8_t> e{H4_EVENT, EVT_LE_META, static_cast<uint8_t>(enhanced ? 31 : 19),
                           enhanced ? LE_ENHANCED_CONNECTION_COMPLETE : LE_CONNECTION_COMPLETE, status, lo(handle),
                           hi(handle), 0x00, peer_type};
    e.insert(e.end(), peer.begin(), peer.end());
    if (enhanced) e.insert(e.end(), 12, 0x00);
    for (uint16_t v : {interval, latency, timeout}) {
        e.push_back(lo(v));
        e.push_back(hi(v));
    }
    e.push_back(0x00);
    emit(std::move(e), false);
}

// The host's event goes out, or is queued, before the link is forgotten and the listener is told.
void SimController::disconnection_complete(uint16_t handle, uint8_t reason) {
    emit({H4_EVENT, EVT_DISCONNECTION_COMPLETE, 4, 0x00, lo(handle), hi(handle), reason}, false);
    forget_link(handle, reason);
}

// Drops all state kept under the handle, so a later link with the same number does not inherit
// half a frame or held completions. The handle is passed by value because Reset passes an element
// of the set erased here.
void SimController::forget_link(uint16_t handle, uint8_t reason) {
    _links.erase(handle);
    _partial.erase(handle);
    _held_completions.erase(handle);
    // Extracting the entry keeps the peer address for the listener after the table has let go of
    // it.
    auto peer = _link_peers.extract(handle);
    if (_link_listener && peer) _link_listener(handle, peer.mapped(), false, reason);
}

// Ends a link from the controller's side and tells the host why; an unknown handle is ignored.
void SimController::drop_link(uint16_t handle, uint8_t reason) {
    std::lock_guard lock(_mu);
    if (_links.contains(handle)) disconnection_complete(handle, reason);
}

// The listener learns of the loss but the host gets no event, and its later packets on this handle
// are dropped without a completion.
void SimController::lose_link(uint16_t handle) {
    std::lock_guard lock(_mu);
    if (_links.contains(handle)) forget_link(handle, LOST_SILENTLY);
}

void SimController::raise_hardware_error(uint8_t code) {
    std::lock_guard lock(_mu);
    emit({H4_EVENT, EVT_HARDWARE_ERROR, 1, code}, false);
}

// One event for one handle: 5 octets for the handle count, the handle and the packet count.
void SimController::complete_packets(uint16_t handle, int count) {
    emit({H4_EVENT, EVT_NUMBER_OF_COMPLETED_PACKETS, 5, 0x01, lo(handle), hi(handle), lo(static_cast<uint16_t>(count)),
          hi(static_cast<uint16_t>(count))},
         false);
}

void SimController::on_acl(uint16_t handle_flags, std::span<const uint8_t> data) {
    ++_acl_in;
    // The low 12 bits are the handle and the next two the boundary flag: 0x2040 starts a frame on
    // 0x0040 and 0x1040 continues it.
    const uint16_t handle = handle_flags & 0x0FFF;
    const uint8_t boundary = (handle_flags >> 12) & 0x3;
    // The packet has been counted by now, but without a link it gets neither a completion nor
    // reassembly.
    if (!_links.contains(handle)) return;
    // Completions are per ACL packet, not per L2CAP frame, so the host gets its buffer back for a
    // fragment as well.
    if (_hold_completions) ++_held_completions[handle];
    else complete_packets(handle, 1);
    auto& partial = _partial[handle];
    // Only 0x1 continues a frame; any other flag starts a new one and throws away what was left
    // unfinished.
    if (boundary != 0x1) partial.clear();
    partial.insert(partial.end(), data.begin(), data.end());
    // Basic L2CAP header: payload length (2), channel id (2).
    if (partial.size() < 4 || partial.size() < 4u + u16_at(partial, 0)) return;
    SimL2capFrame frame{handle, u16_at(partial, 2), std::vector<uint8_t>(partial.begin() + 4, partial.end())};
    // Cleared before the responder is called, because a responder that ends the link would erase
    // the entry this reference points to.
    partial.clear();
    if (_keep_frames) _l2cap_in.push_back(frame);
    if (_responder) _responder(*this, frame);
}

void SimController::send_l2cap(uint16_t handle, uint16_t cid, std::span<const uint8_t> payload, size_t fragment_size) {
    std::lock_guard lock(_mu);
    send_l2cap_locked(handle, cid, payload, fragment_size);
}

// For callers that already hold _mu, such as a responder. An 11-octet frame, 4 of header and 7 of
// payload, with fragment size 5 goes out as 5, 5 and 1: the first flagged 0x2, the others 0x1.
void SimController::send_l2cap_locked(uint16_t handle, uint16_t cid, std::span<const uint8_t> payload,
                                      size_t fragment_size) {
    std::vector<uint8_t> frame{lo(static_cast<uint16_t>(payload.size())), hi(static_cast<uint16_t>(payload.size())),
                               lo(cid), hi(cid)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    // A fragment size of 0 would leave the offset where it is and the loop would not end.
    fragment_size = std::max<size_t>(1, fragment_size);
    for (size_t offset = 0; offset < frame.size(); offset += fragment_size) {
        const size_t n = std::min(fragment_size, frame.size() - offset);
        const uint16_t flags = static_cast<uint16_t>(handle | ((offset == 0 ? 0x2 : 0x1) << 12));
        std::vector<uint8_t> acl{H4_ACL, lo(flags), hi(flags), lo(static_cast<uint16_t>(n)), hi(static_cast<uint16_t>(n))};
        acl.insert(acl.end(), frame.begin() + offset, frame.begin() + offset + n);
        emit(std::move(acl), false);
    }
}

// Only the indicator is added. Handle, flags and length go out as given, so a caller can send
// packets that do not match any link or their own length.
void SimController::send_raw_acl(std::vector<uint8_t> acl) {
    std::lock_guard lock(_mu);
    acl.insert(acl.begin(), H4_ACL);
    emit(std::move(acl), false);
}

// Reports only changes from now on; links that are already up are not announced.
void SimController::set_link_listener(LinkListener listener) {
    std::lock_guard lock(_mu);
    _link_listener = std::move(listener);
}

// Turning this off stops the log growing but keeps the frames already in it.
void SimController::set_keep_l2cap_frames(bool keep) {
    std::lock_guard lock(_mu);
    _keep_frames = keep;
}

void SimController::set_l2cap_responder(L2capResponder responder) {
    std::lock_guard lock(_mu);
    _responder = std::move(responder);
}

std::vector<SimL2capFrame> SimController::l2cap_received() const {
    std::lock_guard lock(_mu);
    return _l2cap_in;
}

std::vector<SimConnectionUpdate> SimController::connection_updates() const {
    std::lock_guard lock(_mu);
    return _updates;
}

std::vector<uint16_t> SimController::links() const {
    std::lock_guard lock(_mu);
    return {_links.begin(), _links.end()};
}

void SimController::hold_completions(bool hold) {
    std::lock_guard lock(_mu);
    _hold_completions = hold;
    if (hold) return;
    // Each handle gets a single event with its total: three packets held on one link come back as
    // one completion of 3. Links that ended meanwhile have no entry left.
    auto held = std::move(_held_completions);
    _held_completions.clear();
    for (auto [handle, count] : held) complete_packets(handle, count);
}

int SimController::acl_packets_received() const {
    std::lock_guard lock(_mu);
    return _acl_in;
}

void SimController::report(const SimAdvertiser& a, uint8_t event_type, const std::vector<uint8_t>& data) {
    // LE Meta: sub-event, one report: event type, address type, address, data length, data, RSSI.
    std::vector<uint8_t> e{H4_EVENT, EVT_LE_META, static_cast<uint8_t>(2 + 1 + 1 + 6 + 1 + data.size() + 1),
                           LE_ADVERTISING_REPORT, 0x01, event_type, a.address_type};
    e.insert(e.end(), a.address_le.begin(), a.address_le.end());
    e.push_back(static_cast<uint8_t>(data.size()));
    e.insert(e.end(), data.begin(), data.end());
    // Sent as a two's complement octet: -60 becomes 0xC4.
    e.push_back(static_cast<uint8_t>(a.rssi));
    emit(std::move(e), false);
}

void SimController::advertising_tick() {
    std::lock_guard lock(_mu);
    if (!_scanning) return;
    // In an active scan each advertiser's scan response directly follows its own advertisement, as
    // a separate event.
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
    // One write: the host reads them as one burst, as from a controller that answered fast.
    std::vector<uint8_t> burst;
    for (auto& [h4, grants] : held) {
        // The credits are set, not added, so several released answers still leave one full count.
        // They are restored before the write, as the host may react at once.
        if (grants) _credits = _options.num_hci_command_packets;
        burst.insert(burst.end(), h4.begin(), h4.end());
    }
    if (!burst.empty()) _output(std::move(burst));
}

// Takes effect from the next command with this op code; nothing here takes an op code out again.
void SimController::silence(uint16_t opcode) {
    std::lock_guard lock(_mu);
    _options.silent_opcodes.insert(opcode);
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
