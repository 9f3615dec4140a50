#pragma once
// The HCI host of one controller: sends commands under the controller's flow control with
// a time limit each, dispatches events, and resets and initialises the controller.
// Loop-bound: every call comes from its transport's loop, where its events arrive too.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ble/hci/defs/hci_packets.h"
#include "ble/hci/host/command_queue.h"
#include "ble/hci/host/supported_commands.h"
#include "ble/hci/transport/transport.h"

namespace ble::hci {

struct LocalVersion {
    uint8_t hci_version = 0;
    uint16_t hci_subversion = 0;
    uint8_t lmp_version = 0;
    uint16_t company_identifier = 0;
    uint16_t lmp_subversion = 0;
};

// Return parameters of Read Local Extended Features.
struct LocalExtendedFeatures {
    uint8_t status = HCI_SUCCESS;
    uint8_t page_number = 0;
    uint8_t maximum_page_number = 0;
    std::array<uint8_t, 8> extended_lmp_features{};
};

class Host : public std::enable_shared_from_this<Host> {
public:
    static constexpr std::chrono::seconds COMMAND_TIMEOUT{5};
    // How long a close waits for the controller to confirm that scanning is off.
    static constexpr std::chrono::seconds SCAN_STOP_AT_CLOSE_LIMIT{1};
    // Controllers of these USB vendors claim LE Extended Create Connection but refuse it.
    static const std::set<uint16_t> CLEAR_EXT_CREATE_VIDS;

    static std::shared_ptr<Host> create(std::shared_ptr<Transport> transport);
    // The host already living on `transport`, else a new one. A transport has one packet
    // handler, so every user of one controller (its scanner and its connections) shares
    // one host; a second host would take the packets from the first.
    static std::shared_ptr<Host> for_transport(std::shared_ptr<Transport> transport);
    ~Host();

    // HCI Reset and the initialisation that follows it (supported commands, features,
    // version, address, event masks, LE buffer size). Afterwards `local_supported_commands`
    // holds what the controller claims, less what a known controller fault takes away.
    // A reset ends every link without a Disconnection Complete: the links-ended handler
    // hears of it first.
    asio::awaitable<void> reset();
    // True once a reset and its initialisation completed here: the controller's state is
    // known, and a reset now would end its live links.
    bool initialised() const { return _initialised; }

    // Sends `command` and waits for its answer: the Command Complete's return parameters
    // (or the status alone when it answers with Command Status). A refusal raises HciError
    // when `check_status`; a missing answer raises HciTimeoutError after `timeout`
    // (default command_timeout()); the transport's close raises HciTransportLost at once.
    // Read Local Extended Features is never sent: it is answered here (see
    // local_extended_features).
    asio::awaitable<CommandComplete> send_sync_command(Command command, bool check_status = true,
                                                       std::optional<std::chrono::nanoseconds> timeout = {});
    // Hands `command` to the controller without waiting for its answer.
    void send_command_sync(Command command);

    // The answer to Read Local Extended Features for `page`: success, the page as both
    // page and maximum page, no features. Some controllers answer it malformed, and it only
    // reports BR/EDR features.
    static CommandComplete local_extended_features(uint8_t page);

    bool supports_command(uint16_t opcode) const { return supports(local_supported_commands, opcode); }

    // True while the controller scans at this host's last word (LE Set Scan Enable on,
    // and no disable or reset since). The transport's close turns it off first.
    bool scan_enabled() const { return _scan_enabled; }
    // Also true while an LE Set Scan Enable that turns scanning on waits for its answer:
    // the controller may already scan.
    bool scan_may_be_on() const { return _scan_enabled || _scan_starts_unanswered > 0; }

    void set_advertising_report_handler(std::function<void(const AdvertisingReport&)> handler) {
        _on_report = std::move(handler);
    }
    // ACL data packets from the controller (the connection layer's).
    void set_acl_handler(std::function<void(Packet)> handler) { _on_acl = std::move(handler); }
    // Events the host does not consume itself.
    void set_event_handler(std::function<void(const Event&)> handler) { _on_event = std::move(handler); }
    // Told once when the transport is lost (the controller is gone), after the waiting
    // commands failed.
    void set_lost_handler(std::function<void()> handler) { _on_lost = std::move(handler); }
    // Told when every link on the controller ended with no Disconnection Complete to come
    // (a reset, the controller's Hardware Error), with the reason they ended with.
    void set_links_ended_handler(std::function<void(uint8_t reason)> handler) { _on_links_ended = std::move(handler); }

    void set_command_timeout(std::chrono::nanoseconds limit) { _command_timeout = limit; }
    std::chrono::nanoseconds command_timeout() const { return _command_timeout; }
    const std::shared_ptr<Transport>& transport() const { return _transport; }
    const CommandQueue& command_queue() const { return _queue; }

    HciMetadata hci_metadata;
    SupportedCommands local_supported_commands{};
    std::array<uint8_t, 8> local_supported_features{};
    std::array<uint8_t, 8> le_local_supported_features{};
    LocalVersion local_version;
    BdAddr public_address{};
    uint16_t le_acl_data_packet_length = 0;
    uint8_t total_num_le_acl_data_packets = 0;

private:
    explicit Host(std::shared_ptr<Transport> transport);
    void attach();
    void on_packet(Packet packet);
    void on_event(const Event& event);
    // The controller reported a fault of its own: its links are taken as lost and it is
    // reset (with the random address set again), so that users reconnect to a known state.
    void on_hardware_error(const Event& event);
    asio::awaitable<void> recover_from_hardware_error();
    void apply_controller_corrections();
    asio::awaitable<void> stop_scanning_before_close();
    // Fails every command still waiting and returns once their waiters have let go.
    asio::awaitable<void> end_commands_at_close();
    void note_scan_state(uint16_t opcode, const Bytes& parameters, uint8_t status);
    static bool starts_scanning(const Command& command);
    asio::awaitable<void> initialise();

    std::shared_ptr<Transport> _transport;
    CommandQueue _queue;
    std::chrono::nanoseconds _command_timeout = COMMAND_TIMEOUT;
    std::function<void(const AdvertisingReport&)> _on_report;
    std::function<void(const Event&)> _on_event;
    std::function<void(Packet)> _on_acl;
    std::function<void()> _on_lost;
    std::function<void(uint8_t)> _on_links_ended;
    std::optional<Bytes> _random_address;  // the last one the controller took; a reset clears it there
    bool _resetting = false;
    std::optional<std::string> _lost;
    bool _initialised = false;
    bool _scan_enabled = false;
    int _scan_starts_unanswered = 0;
    bool _closing = false;  // the close began: no scan starts any more
    bool _closed = false;   // the close ended the commands: no more are sent
    int _commands_awaited = 0;  // send_sync_command calls not yet returned
    std::optional<sensor::Future<void>> _commands_ended;  // set when the last of them returns after the close
};

}  // namespace ble::hci
