#pragma once
// The host's command flow control: commands leave only while the controller has granted
// credit (Num_HCI_Command_Packets of its last Command Complete or Command Status); each
// answer is matched to the oldest outstanding command of its op code. A command given up
// after it went out stays outstanding as stale: its late answer is taken and dropped, and
// a command of its op code whose answer someone awaits waits until then, so it never takes
// the stale answer for its own. Loop-bound: every call comes from the transport's loop.
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>

#include "ble/hci/defs/hci_packets.h"
#include "sensor/base/common_tools/future.h"

namespace ble::hci {

class CommandQueue {
public:
    using Sender = std::function<void(const Command&)>;
    explicit CommandQueue(Sender send) : _send(std::move(send)) {}

    struct Submitted {
        uint64_t id;
        sensor::Future<CommandComplete> answer;
    };
    // `awaited` false: nobody reads the answer, so the command need not wait for a stale
    // answer of its op code.
    Submitted submit(Command command, bool awaited = true);
    // A waiter gave up on `id`: a queued one is dropped; an outstanding one turns stale and
    // gives its credit back, so the queue does not stall on a controller that stays
    // silent. A queued command held by a stale one of its op code takes the stale ones
    // with it: the controller had the whole wait more to answer them. Says whether the
    // command had gone to the controller.
    enum class Abandoned { never_sent, sent, unknown };
    Abandoned abandon(uint64_t id);

    void on_command_complete(const CommandComplete& complete);
    void on_command_status(const CommandStatus& status);
    // Every queued and outstanding command fails with `error`.
    void fail_all(std::exception_ptr error);

    int credits() const { return _credits; }
    size_t outstanding() const { return _outstanding.size(); }  // stale ones included
    size_t stale() const;
    size_t queued() const { return _queued.size(); }

private:
    struct Entry {
        uint64_t id;
        Command command;
        sensor::Future<CommandComplete> answer;
        bool awaited = true;
        bool stale = false;  // given up after it went out; its answer is dropped
    };
    void pump();
    bool held_by_stale(const Entry& entry) const;
    void drop_stale(uint16_t opcode);
    void grant(uint8_t num_hci_command_packets);
    // The oldest outstanding command of `opcode`, taken out; false when there is none or it
    // was stale (its answer is dropped).
    bool take_outstanding(uint16_t opcode, Entry& out);

    Sender _send;
    int _credits = 1;  // one command may go before the controller has said anything
    uint64_t _next_id = 1;
    std::deque<Entry> _queued;
    std::deque<Entry> _outstanding;
};

}  // namespace ble::hci
