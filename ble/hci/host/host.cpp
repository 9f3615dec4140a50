#include "ble/hci/host/host.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "ble/hci/host/hci_error.h"
#include "sensor/base/common_tools/await_future.h"
#include "sensor/base/common_tools/event_loop.h"
#include "ble/stack_log/stack_log.h"

namespace ble::hci {

namespace {
constexpr ble::StackLogger LOG{"bumble.host"};
}

const std::set<uint16_t> Host::CLEAR_EXT_CREATE_VIDS{0x10d7};

Host::Host(std::shared_ptr<Transport> transport)
    : _transport(std::move(transport)), _queue([this](const Command& c) { _transport->send(c.to_packet()); }) {}

Host::~Host() = default;

std::shared_ptr<Host> Host::create(std::shared_ptr<Transport> transport) {
    std::shared_ptr<Host> host(new Host(std::move(transport)));
    host->attach();
    return host;
}

std::shared_ptr<Host> Host::for_transport(std::shared_ptr<Transport> transport) {
    // Keyed by address: a live host holds its transport, so the address is not reused
    // while an entry can still be locked.
    static std::mutex mu;
    static std::map<const Transport*, std::weak_ptr<Host>> hosts;
    std::lock_guard lock(mu);
    std::erase_if(hosts, [](const auto& entry) { return entry.second.expired(); });
    if (auto it = hosts.find(transport.get()); it != hosts.end())
        if (auto host = it->second.lock()) return host;
    const Transport* key = transport.get();
    auto host = create(std::move(transport));
    hosts[key] = host;
    return host;
}

void Host::attach() {
    hci_metadata = _transport->metadata();
    std::weak_ptr<Host> weak = weak_from_this();
    _transport->set_packet_handler([weak](Packet p) {
        if (auto self = weak.lock()) self->on_packet(std::move(p));
    });
    _transport->set_lost_handler([weak](std::string why) {
        auto self = weak.lock();
        if (!self) return;
        LOG.w("HCI transport lost: " + why);
        self->_lost = "HCI transport lost: " + why;
        self->_queue.fail_all(std::make_exception_ptr(HciTransportLost(*self->_lost)));
        if (self->_on_lost) self->_on_lost();
    });
    _transport->set_before_close([weak]() -> asio::awaitable<void> {
        if (auto self = weak.lock()) {
            co_await self->stop_scanning_before_close();
            co_await self->end_commands_at_close();
        }
    });
}

asio::awaitable<void> Host::end_commands_at_close() {
    auto self = shared_from_this();
    _closed = true;
    // No answer comes once the transport is closed. A waiter left to its time limit would
    // hold this host, and with it the transport and its loop, from a suspended coroutine:
    // a loop stopped meanwhile never runs it again, and nothing is ever freed.
    _queue.fail_all(std::make_exception_ptr(HciTransportLost("the transport is closed")));
    if (_commands_awaited == 0) co_return;
    // Each waiter is woken on this loop: the close ends once they all have let go.
    _commands_ended = sensor::Future<void>::create();
    co_await sensor::await_done(*_commands_ended);
}

asio::awaitable<void> Host::stop_scanning_before_close() {
    auto self = shared_from_this();
    _closing = true;
    if (!scan_may_be_on() || _lost) co_return;
    // Queued behind a scan start still unanswered, so the controller takes it after that.
    const Command disable{op::LE_SET_SCAN_ENABLE, {0x00, 0x00}};
    auto submitted = _queue.submit(disable);
    std::string failure;
    try {
        const auto complete = co_await sensor::await_future(submitted.answer, SCAN_STOP_AT_CLOSE_LIMIT);
        note_scan_state(disable.opcode, disable.parameters, complete.status());
        co_return;
    } catch (const sensor::TimeoutError&) {
        failure = "no answer in time";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Still waiting for the controller's turn when the close goes on: sent all the same,
    // as the last thing this host says, or the controller would scan on with nobody reading.
    if (_queue.abandon(submitted.id) == CommandQueue::Abandoned::never_sent && !_lost) {
        _transport->send(disable.to_packet());
        LOG.w("scan stop at close sent out of turn: " + failure);
        co_return;
    }
    LOG.w("scan stop at close not confirmed: " + failure);
}

bool Host::starts_scanning(const Command& command) {
    return command.opcode == op::LE_SET_SCAN_ENABLE && !command.parameters.empty() && command.parameters[0] != 0x00;
}

void Host::on_packet(Packet packet) {
    if (packet.type == PacketType::Acl) {
        if (_on_acl) _on_acl(std::move(packet));
        return;
    }
    if (packet.type != PacketType::Event) return;
    auto event = Event::parse(packet.bytes);
    if (!event) {
        LOG.d("malformed HCI event dropped");
        return;
    }
    on_event(*event);
}

void Host::on_event(const Event& event) {
    if (auto complete = parse_command_complete(event)) {
        _queue.on_command_complete(*complete);
        return;
    }
    if (auto status = parse_command_status(event)) {
        _queue.on_command_status(*status);
        return;
    }
    if (event.code == evt::LE_META && !event.parameters.empty() && event.parameters[0] == evt::LE_ADVERTISING_REPORT) {
        auto reports = parse_le_advertising_reports(event);
        if (!reports) {
            LOG.d("malformed advertising report dropped");
            return;
        }
        if (_on_report)
            for (const auto& report : *reports) _on_report(report);
        return;
    }
    if (event.code == evt::HARDWARE_ERROR) {
        on_hardware_error(event);
        return;
    }
    if (_on_event) _on_event(event);
}

void Host::on_hardware_error(const Event& event) {
    char code[8] = "?";
    if (!event.parameters.empty()) std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(event.parameters[0]));
    if (_lost || _closing) return;
    if (_resetting || !_initialised) {
        // A reset under way (or still to come at power-on) brings the controller back anyway.
        LOG.w(std::string("controller hardware error ") + code + " during its reset");
        return;
    }
    LOG.w(std::string("controller hardware error ") + code + ": every link is lost, resetting the controller");
    if (_on_links_ended) _on_links_ended(HCI_HARDWARE_FAILURE_ERROR);
    _resetting = true;  // until the reset starts, so a second error does not start another
    try {
        _transport->loop()->spawn(recover_from_hardware_error());
    } catch (const std::exception& e) {
        _resetting = false;
        LOG.e(std::string("controller reset after a hardware error not started: ") + e.what());
    }
}

asio::awaitable<void> Host::recover_from_hardware_error() {
    auto self = shared_from_this();
    try {
        co_await reset();
        if (_random_address) {
            // A named command: g++ 12 destroys a temporary argument of this co_await twice
            // (the address's bytes were freed twice).
            Command set_address{op::LE_SET_RANDOM_ADDRESS, *_random_address};
            co_await send_sync_command(std::move(set_address));
        }
        LOG.i("controller reset after its hardware error");
    } catch (const std::exception& e) {
        if (_closed) LOG.i("controller reset after a hardware error given up: the transport was closed");
        else LOG.e(std::string("controller reset after a hardware error failed: ") + e.what());
    }
}

CommandComplete Host::local_extended_features(uint8_t page) {
    CommandComplete answer{1, op::READ_LOCAL_EXTENDED_FEATURES, {}};
    answer.return_parameters = {HCI_SUCCESS, page, page, 0, 0, 0, 0, 0, 0, 0, 0};
    return answer;
}

asio::awaitable<CommandComplete> Host::send_sync_command(Command command, bool check_status,
                                                         std::optional<std::chrono::nanoseconds> timeout) {
    if (command.opcode == op::READ_LOCAL_EXTENDED_FEATURES) {
        const uint8_t page = command.parameters.empty() ? 0 : command.parameters[0];
        co_return local_extended_features(page);
    }
    const uint16_t opcode = command.opcode;
    const Bytes parameters = command.parameters;
    auto self = shared_from_this();
    if (_lost) throw HciTransportLost(*_lost);
    const bool scan_start = starts_scanning(command);
    if (scan_start && _closing) throw HciTransportLost("the transport is closing");
    if (_closed) throw HciTransportLost("the transport is closed");
    // Counted until answered: the controller may scan before its answer arrives, and the
    // close waits for every waiter to let go.
    struct Awaiting {
        Host& host;
        bool scan_start;
        Awaiting(Host& h, bool starts) : host(h), scan_start(starts) {
            ++host._commands_awaited;
            if (scan_start) ++host._scan_starts_unanswered;
        }
        ~Awaiting() {
            if (scan_start) --host._scan_starts_unanswered;
            if (--host._commands_awaited == 0 && host._commands_ended) host._commands_ended->set_result();
        }
    } awaiting{*this, scan_start};
    auto submitted = _queue.submit(std::move(command));
    std::exception_ptr failure;
    CommandComplete complete;
    try {
        complete = co_await sensor::await_future(submitted.answer, timeout.value_or(_command_timeout));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Timed out or cancelled while queued or outstanding: the slot is given up.
        _queue.abandon(submitted.id);
        // A scan start the controller may have taken: the close still turns it off.
        if (scan_start) _scan_enabled = true;
        try {
            std::rethrow_exception(failure);
        } catch (const sensor::TimeoutError&) {
            throw HciTimeoutError(opcode);
        }
    }
    note_scan_state(opcode, parameters, complete.status());
    if (check_status && complete.status() != HCI_SUCCESS) throw HciError(opcode, complete.status());
    co_return complete;
}

void Host::note_scan_state(uint16_t opcode, const Bytes& parameters, uint8_t status) {
    if (opcode == op::RESET && status == HCI_SUCCESS) _scan_enabled = false;
    if (opcode == op::LE_SET_RANDOM_ADDRESS && status == HCI_SUCCESS) _random_address = parameters;
    if (opcode != op::LE_SET_SCAN_ENABLE || parameters.empty()) return;
    // A refused disable means the controller was not scanning either.
    if (parameters[0] == 0x00) _scan_enabled = false;
    else if (status == HCI_SUCCESS) _scan_enabled = true;
}

void Host::send_command_sync(Command command) {
    // Nobody waits for this answer; it is matched and dropped when it comes.
    _queue.submit(std::move(command), /*awaited=*/false);
}

}  // namespace ble::hci
