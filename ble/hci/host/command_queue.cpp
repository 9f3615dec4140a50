/*
 * Commands move from _queued to _outstanding when pump sends them, each send spending one credit.
 * An answer sets the credit anew, takes its entry out, settles the future and pumps again, because
 * new credit or a removed stale entry may let the front command go. Commands without an answer
 * leave through abandon or fail_all, or are cleared as stale.
 */
#include "ble/hci/host/command_queue.h"

#include <algorithm>

#include "ble/hci/host/hci_error.h"

namespace ble::hci {

CommandQueue::Submitted CommandQueue::submit(Command command, bool awaited) {
    Entry entry{_next_id++, std::move(command), sensor::Future<CommandComplete>::create(), awaited};
    Submitted submitted{entry.id, entry.answer};
    _queued.push_back(std::move(entry));
    pump();
    return submitted;
}

void CommandQueue::pump() {
    while (_credits > 0 && !_queued.empty()) {
        if (held_by_stale(_queued.front())) return;  // order kept: the rest wait behind it
        Entry entry = std::move(_queued.front());
        _queued.pop_front();
        --_credits;
        // The sender gets its own copy, since the entry moves into _outstanding and a call back
        // into the queue during _send could remove it. Entry and credit are settled before sending
        // for the same reason.
        Command command = entry.command;
        _outstanding.push_back(std::move(entry));
        // Nothing goes beside a reset: the controller would drop it unanswered, and after a
        // reset it takes one command until it grants credit again.
        if (command.opcode == op::RESET) _credits = 0;
        _send(command);
    }
}

bool CommandQueue::held_by_stale(const Entry& entry) const {
    if (!entry.awaited) return false;
    return std::any_of(_outstanding.begin(), _outstanding.end(),
                       [&](const Entry& e) { return e.stale && e.command.opcode == entry.command.opcode; });
}

void CommandQueue::drop_stale(uint16_t opcode) {
    std::erase_if(_outstanding, [&](const Entry& e) { return e.stale && e.command.opcode == opcode; });
}

size_t CommandQueue::stale() const {
    return static_cast<size_t>(std::count_if(_outstanding.begin(), _outstanding.end(), [](const Entry& e) { return e.stale; }));
}

CommandQueue::Abandoned CommandQueue::abandon(uint64_t id) {
    for (auto it = _queued.begin(); it != _queued.end(); ++it)
        if (it->id == id) {
            // Only the front command can itself be the one held; one further back leaves the stale
            // entries alone.
            if (it == _queued.begin() && held_by_stale(*it)) drop_stale(it->command.opcode);
            _queued.erase(it);
            pump();
            return Abandoned::never_sent;
        }
    // An entry already stale is skipped, so abandoning the same id twice yields unknown and gives
    // no second credit.
    for (auto it = _outstanding.begin(); it != _outstanding.end(); ++it)
        if (it->id == id && !it->stale) {
            it->stale = true;
            if (_credits == 0) _credits = 1;
            pump();
            return Abandoned::sent;
        }
    return Abandoned::unknown;
}

bool CommandQueue::take_outstanding(uint16_t opcode, Entry& out) {
    for (auto it = _outstanding.begin(); it != _outstanding.end(); ++it)
        if (it->command.opcode == opcode) {
            // A stale entry is taken out too, which frees waiting commands of its op code.
            const bool stale = it->stale;
            out = std::move(*it);
            _outstanding.erase(it);
            return !stale;
        }
    return false;
}

void CommandQueue::grant(uint8_t num_hci_command_packets) {
    // The controller's count replaces the credit: with 1 left, a grant of 3 makes 3, not 4.
    _credits = num_hci_command_packets;
}

void CommandQueue::on_command_complete(const CommandComplete& complete) {
    grant(complete.num_hci_command_packets);
    Entry entry;
    // Op code 0 matches no command and only updates the credit.
    if (complete.opcode != 0 && take_outstanding(complete.opcode, entry)) entry.answer.set_result(complete);
    // After a reset the controller answers nothing it was sent before.
    if (complete.opcode == op::RESET) std::erase_if(_outstanding, [](const Entry& e) { return e.stale; });
    pump();
}

void CommandQueue::on_command_status(const CommandStatus& status) {
    grant(status.num_hci_command_packets);
    Entry entry;
    if (status.opcode != 0 && take_outstanding(status.opcode, entry)) {
        // A success status completes the future at once, with the status byte as the only return
        // parameter.
        if (status.status != HCI_SUCCESS)
            entry.answer.set_exception(std::make_exception_ptr(HciError(status.opcode, status.status)));
        else
            entry.answer.set_result(CommandComplete{status.num_hci_command_packets, status.opcode, {status.status}});
    }
    pump();
}

void CommandQueue::fail_all(std::exception_ptr error) {
    // Both queues are emptied before any future fails, so a command submitted in reaction is not
    // failed along with them.
    auto queued = std::move(_queued);
    auto outstanding = std::move(_outstanding);
    _queued.clear();
    _outstanding.clear();
    for (auto& e : queued) e.answer.set_exception(error);
    for (auto& e : outstanding) e.answer.set_exception(error);
}

}  // namespace ble::hci
