#pragma once
// The host's command flow control: commands leave only while the controller has granted
// credit (Num_HCI_Command_Packets of its last Command Complete or Command Status); each
// answer is matched to the oldest outstanding command of its op code. Loop-bound: every
// call comes from the transport's loop.
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>

#include "ble/hci/defs/hci_packets.h"
#include "sensor/common_tools/future.h"

namespace ble::hci {

class CommandQueue {
public:
    using Sender = std::function<void(const Command&)>;
    explicit CommandQueue(Sender send) : _send(std::move(send)) {}

    struct Submitted {
        uint64_t id;
        sensor::Future<CommandComplete> answer;
    };
    Submitted submit(Command command);
    // A waiter gave up on `id`: it is dropped, and an outstanding one gives its credit
    // back (the controller will not answer it), so the queue does not stall. Says whether
    // the command had gone to the controller.
    enum class Abandoned { never_sent, sent, unknown };
    Abandoned abandon(uint64_t id);

    void on_command_complete(const CommandComplete& complete);
    void on_command_status(const CommandStatus& status);
    // Every queued and outstanding command fails with `error`.
    void fail_all(std::exception_ptr error);

    int credits() const { return _credits; }
    size_t outstanding() const { return _outstanding.size(); }
    size_t queued() const { return _queued.size(); }

private:
    struct Entry {
        uint64_t id;
        Command command;
        sensor::Future<CommandComplete> answer;
    };
    void pump();
    void grant(uint8_t num_hci_command_packets);
    bool take_outstanding(uint16_t opcode, Entry& out);

    Sender _send;
    int _credits = 1;  // one command may go before the controller has said anything
    uint64_t _next_id = 1;
    std::deque<Entry> _queued;
    std::deque<Entry> _outstanding;
};

}  // namespace ble::hci
