#pragma once
// A simulated BLE controller behind an H4 byte stream: it answers the commands a host
// sends to reset, initialise and scan, and reports the advertisers it hears. Its answers
// are built here byte by byte from the Core Specification's formats, apart from the host.
// Thread-safe: bytes may arrive on one thread while ticks and inspection come from others.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <array>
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
    // Keeps scanning through HCI Reset, as some controllers do: the next host to use it
    // finds it scanning.
    bool scanning_survives_reset = false;
    // The peer's link comes up just as the host cancels its attempt: the connection
    // completes, and the cancel, finding no attempt left, is refused with Command Disallowed.
    bool link_comes_up_at_cancel = false;
    std::array<uint8_t, 6> public_address_le{0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
};

// An L2CAP frame the host sent on a link, put back together from its ACL packets.
struct SimL2capFrame {
    uint16_t handle = 0;
    uint16_t cid = 0;
    std::vector<uint8_t> payload;
};

// The parameter fields of an LE Connection Update the host sent (handle first).
struct SimConnectionUpdate {
    uint16_t handle = 0, interval_min = 0, interval_max = 0, max_latency = 0, supervision_timeout = 0,
             min_ce_length = 0, max_ce_length = 0;
};

class SimController {
public:
    using Output = std::function<void(std::vector<uint8_t>)>;  // H4 bytes for the host

    SimController(SimControllerOptions options, Output output);

    void add_advertiser(SimAdvertiser advertiser);
    std::vector<SimAdvertiser> advertisers() const;
    // Bytes from the host (H4 commands and ACL data).
    void receive(std::span<const uint8_t> bytes);

    // Link layer. Connections are made to advertisers only; handles are reused from 0x0040
    // up, as controllers do. Every ACL packet from the host is completed at once.
    // Ends a link as the peer or the radio would, with `reason`.
    void drop_link(uint16_t handle, uint8_t reason);
    // Ends a link without telling the host, as a controller that lost its Disconnection
    // Complete does: the handle is free for the next connection.
    void lose_link(uint16_t handle);
    // Reports a fault of the controller itself (HCI Hardware Error with `code`); its links
    // and state stay as they are until the host resets it.
    void raise_hardware_error(uint8_t code);
    // Sends an L2CAP frame from the peer, in ACL packets of `fragment_size` data bytes.
    void send_l2cap(uint16_t handle, uint16_t cid, std::span<const uint8_t> payload, size_t fragment_size = 251);
    // Raw ACL bytes to the host (header included), for broken packets.
    void send_raw_acl(std::vector<uint8_t> acl);
    // Answers L2CAP frames of the host on a link; it may call send_l2cap (lock held: reentrant-safe).
    using L2capResponder = std::function<void(SimController&, const SimL2capFrame&)>;
    void set_l2cap_responder(L2capResponder responder);
    std::vector<SimL2capFrame> l2cap_received() const;
    // Told of every link that comes up (with the peer's on-air address) or goes down (with
    // the reason), under the controller's lock: it may only take note.
    using LinkListener = std::function<void(uint16_t handle, const std::array<uint8_t, 6>& peer, bool up, uint8_t reason)>;
    void set_link_listener(LinkListener listener);
    // Keeps no copy of the frames the host sends (a long run sends many).
    void set_keep_l2cap_frames(bool keep);
    std::vector<SimConnectionUpdate> connection_updates() const;
    std::vector<uint16_t> links() const;
    // Holds back Number Of Completed Packets (the host runs out of ACL credits).
    void hold_completions(bool hold);
    int acl_packets_received() const;
    // One advertising round while scanning: every advertiser once (with its scan response
    // when scanning actively).
    void advertising_tick();

    // Answers are kept back while held, and sent in order once released, in one write.
    void hold_answers(bool hold);
    // From now on `opcode` goes unanswered (as SimControllerOptions::silent_opcodes).
    void silence(uint16_t opcode);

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
    void on_acl(uint16_t handle_flags, std::span<const uint8_t> data);
    void create_connection(uint16_t opcode, std::span<const uint8_t> p);
    void connection_complete(uint8_t status, uint16_t handle, const std::array<uint8_t, 6>& peer, uint8_t peer_type,
                             uint16_t interval, uint16_t latency, uint16_t timeout, bool enhanced);
    void disconnection_complete(uint16_t handle, uint8_t reason);
    void forget_link(uint16_t handle, uint8_t reason);  // no event to the host
    void send_l2cap_locked(uint16_t handle, uint16_t cid, std::span<const uint8_t> payload, size_t fragment_size);
    void complete_packets(uint16_t handle, int count);

    SimControllerOptions _options;
    Output _output;
    mutable std::recursive_mutex _mu;  // the L2CAP responder sends from inside receive()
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
    struct PendingConnect {
        uint16_t opcode;
        std::array<uint8_t, 6> peer;
        uint8_t peer_type;
        uint16_t interval, latency, timeout;  // asked for by the host
    };
    void open_link(const PendingConnect& pending);
    std::optional<PendingConnect> _pending_connect;
    std::set<uint16_t> _links;
    std::map<uint16_t, std::vector<uint8_t>> _partial;  // host's fragments being put together
    std::vector<SimL2capFrame> _l2cap_in;
    std::vector<SimConnectionUpdate> _updates;
    L2capResponder _responder;
    LinkListener _link_listener;
    bool _keep_frames = true;
    std::map<uint16_t, std::array<uint8_t, 6>> _link_peers;
    bool _hold_completions = false;
    std::map<uint16_t, int> _held_completions;
    int _acl_in = 0;
};

}  // namespace ble::sim
