/*
 * Keeps the map of live links in step with the controller and carries traffic between those links
 * and the host. After create() has hooked the manager into the host, events enter through on_event
 * and data through on_acl, while a link's outgoing frames come back through send_frame and the
 * credit-based flow control. connect() and the event side meet in _pending: the coroutine waits on
 * that future, and a Connection Complete event, or the end of all links, settles it. Entries leave
 * the map only through end_link, whether the cause is a Disconnection Complete, a reused handle, a
 * reset or a lost transport.
 */
#include "ble/hci/acl/connection_manager.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "ble/hci/defs/byte_reader.h"
#include "ble/hci/defs/hci_errors.h"
#include "ble/hci/host/hci_error.h"
#include "ble/stack_log/stack_log.h"
#include "sensor/base/common_tools/await_future.h"

namespace ble::hci {

namespace {
constexpr ble::StackLogger LOG{"bumble.host"};
constexpr uint8_t OWN_ADDRESS_RANDOM = 0x01;
constexpr uint8_t PHY_1M = 0x01;

// HCI counts connection intervals in steps of 1.25 ms. Rounding to the nearest step keeps a
// quotient just under a whole number from losing a unit: 7.5 ms gives 6, 50 ms gives 40.
uint16_t interval_units(double ms) { return static_cast<uint16_t>(std::lround(ms / 1.25)); }
// The supervision time-out counts in steps of 10 ms, with halves rounded up: 4000 ms gives 400,
// 425 ms gives 43.
uint16_t timeout_units(double ms) { return static_cast<uint16_t>(std::lround(ms / 10.0)); }

std::string hex_handle(uint16_t handle) {
    // The longest text, "0x" with four digits and the terminator, takes 7 of the 8 bytes.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(handle));
    return text;
}
std::string hex_byte(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}
}  // namespace

// The send callback may hold a plain this, because _flow is a member and goes away with the
// manager.
ConnectionManager::ConnectionManager(std::shared_ptr<Host> host)
    : _host(std::move(host)), _flow([this](const Packet& p) { _host->transport()->send(p); }) {}

std::shared_ptr<ConnectionManager> ConnectionManager::create(std::shared_ptr<Host> host) {
    // Creation takes two steps because attach() needs weak_from_this(), which is still empty while
    // the constructor runs. The private constructor also rules out make_shared.
    std::shared_ptr<ConnectionManager> manager(new ConnectionManager(std::move(host)));
    manager->attach();
    return manager;
}

void ConnectionManager::attach() {
    // The credit count is read once, here, so the host must already know the controller's buffer
    // numbers when create() is called.
    _flow.set_capacity(_host->total_num_le_acl_data_packets);
    // The manager owns the host and the host stores these handlers. A strong pointer in them would
    // close a cycle, and neither object would be freed.
    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    _host->set_acl_handler([weak](Packet p) {
        if (auto self = weak.lock()) self->on_acl(p);
    });
    _host->set_event_handler([weak](const Event& e) {
        if (auto self = weak.lock()) self->on_event(e);
    });
    _host->set_lost_handler([weak] {
        if (auto self = weak.lock()) self->on_transport_lost();
    });
    // A reset or a hardware error ends the controller's links and its connection attempt:
    // no event will come for them.
    _host->set_links_ended_handler([weak](uint8_t reason) {
        if (auto self = weak.lock())
            self->end_every_link(reason, std::make_exception_ptr(HciError(op::LE_CREATE_CONNECTION, reason)));
    });
}

// The two commands carry the same choices in a different field order, and the controller reads
// them by position, so the order of the pushes is the wire format. Only the six trailing
// connection fields are common to both.
Command ConnectionManager::create_connection_command(BdAddr peer, uint8_t type, const ConnectionPreferences& p) const {
    Command c;
    auto& b = c.parameters;
    auto put_connection_fields = [&] {
        put_u16(b, interval_units(p.connection_interval_min));
        put_u16(b, interval_units(p.connection_interval_max));
        // Latency is a number of connection events, not a time, so it goes out unconverted.
        put_u16(b, p.max_latency);
        put_u16(b, timeout_units(p.supervision_timeout));
        put_u16(b, 0);  // minimum CE length
        put_u16(b, 0);  // maximum CE length
    };
    if (_host->supports_command(op::LE_EXTENDED_CREATE_CONNECTION)) {
        c.opcode = op::LE_EXTENDED_CREATE_CONNECTION;
        b.push_back(0x00);  // no filter accept list
        b.push_back(OWN_ADDRESS_RANDOM);
        b.push_back(type);
        b.insert(b.end(), peer.begin(), peer.end());
        // This is a bit mask, and the controller expects one block of scan and connection fields
        // for each bit set. With the single 1M bit exactly one block follows; another bit would
        // need another block.
        b.push_back(PHY_1M);
        put_u16(b, INITIATOR_SCAN_INTERVAL);
        put_u16(b, INITIATOR_SCAN_WINDOW);
        put_connection_fields();
    } else {
        c.opcode = op::LE_CREATE_CONNECTION;
        // Here the scan fields come first, and the own address type follows the peer address
        // instead of preceding it.
        put_u16(b, INITIATOR_SCAN_INTERVAL);
        put_u16(b, INITIATOR_SCAN_WINDOW);
        b.push_back(0x00);
        b.push_back(type);
        b.insert(b.end(), peer.begin(), peer.end());
        b.push_back(OWN_ADDRESS_RANDOM);
        put_connection_fields();
    }
    return c;
}

// Runs in up to three stages: send the command, wait for the completion event to settle the
// future, and on a time-out cancel and collect whatever the attempt still yields. The future stays
// in _pending after it is settled; done() is what marks the slot as free.
asio::awaitable<std::shared_ptr<Connection>> ConnectionManager::connect(BdAddr peer, uint8_t peer_address_type,
                                                                        ConnectionPreferences preferences,
                                                                        std::chrono::nanoseconds timeout) {
    // Keeps the manager alive across the suspensions below, even if the caller lets go of it
    // meanwhile.
    auto self = shared_from_this();
    if (_pending && !_pending->done()) throw std::logic_error("a connection attempt is already running");
    auto pending = sensor::Future<std::shared_ptr<Connection>>::create();
    // Must be in place before the command goes out. The completion event can arrive while the send
    // is still suspended, and on_connection_complete would take a link without a waiting attempt
    // for a late one and end it.
    _pending = pending;
    const auto command = create_connection_command(peer, peer_address_type, preferences);
    try {
        co_await _host->send_sync_command(command);
    } catch (...) {
        // A command that failed leaves no attempt to wait for, so the slot is emptied and the next
        // connect is not turned away.
        _pending.reset();
        throw;
    }
    // C++ forbids co_await inside a catch handler, so the handler only sets this flag and the
    // cancelling happens after it.
    bool timed_out = false;
    try {
        co_return co_await sensor::await_future(pending, timeout);
    } catch (const sensor::TimeoutError&) {
        timed_out = true;
    }
    if (timed_out) {
        // A cancelled attempt ends with a connection complete of its own (Unknown Connection
        // Identifier, or the link when it came up just then); it is awaited here so that it
        // cannot be taken for the answer to a later attempt. A link that came up before the
        // cancel reached the controller (which then refuses the cancel) already completed
        // the attempt. Either way nobody takes the link, so it is ended.
        bool cancelled = false;
        try {
            // Named, as g++ 12 may destroy a temporary argument of a co_await twice.
            Command cancel{op::LE_CREATE_CONNECTION_CANCEL, {}};
            auto answer = co_await _host->send_sync_command(std::move(cancel), false);
            cancelled = answer.status() == HCI_SUCCESS;
        } catch (const std::exception& e) {
            LOG.w(std::string("connect cancel failed: ") + e.what());
        }
        std::shared_ptr<Connection> late;
        // Waits only if there is something to collect: an accepted cancel is still followed by a
        // completion, and a settled future answers at once. Otherwise the wait could only run into
        // its time-out.
        if (cancelled || pending.done()) {
            try {
                // A cancelled attempt normally ends here with the HciError set by
                // on_connection_complete. That is the expected outcome, so it is swallowed and
                // late stays null.
                late = co_await sensor::await_future(pending, _host->command_timeout());
            } catch (...) {
            }
        }
        if (late) {
            try {
                co_await disconnect(late->handle());
            } catch (const std::exception& e) {
                // Already gone: its end is reported like any other.
                LOG.w(std::string("disconnect of a link that came up too late failed: ") + e.what());
            }
        }
        // If no completion ever came, this settles the future; otherwise the check at the top
        // would refuse every later attempt.
        pending.set_exception(std::make_exception_ptr(ConnectTimeoutError()));
        throw ConnectTimeoutError();
    }
    co_return nullptr;  // not reached
}

// Completes when the controller has answered the command, which is before the link is gone. The
// link stays in the map until its Disconnection Complete reaches end_link.
asio::awaitable<void> ConnectionManager::disconnect(uint16_t handle, uint8_t reason) {
    auto self = shared_from_this();
    Command c{op::DISCONNECT, {}};
    put_u16(c.parameters, handle);
    c.parameters.push_back(reason);
    co_await _host->send_sync_command(std::move(c));
}

std::shared_ptr<Connection> ConnectionManager::find(uint16_t handle) const {
    auto it = _connections.find(handle);
    return it == _connections.end() ? nullptr : it->second;
}

void ConnectionManager::send_frame(uint16_t handle, Bytes frame) {
    // Without a length from the controller, 27 bytes are used, the smallest LE data length a
    // controller may have. A frame of 60 bytes then needs at least three packets.
    const size_t max_data = _host->le_acl_data_packet_length ? _host->le_acl_data_packet_length : 27;
    for (auto& packet : fragment_acl(handle, frame, max_data)) _flow.send(handle, std::move(packet));
}

void ConnectionManager::on_acl(const Packet& packet) {
    auto acl = parse_acl(packet.bytes);
    if (!acl) {
        ++_dropped_fragments;
        return;
    }
    auto connection = find(acl->handle);
    // Must come before the lookup below, whose operator[] would create a reassembler for a handle
    // without a link. Such data is dropped without being counted.
    if (!connection) return;
    auto& reassembler = _reassemblers[acl->handle];
    // A reassembler keeps its own running count and is erased with its link. Adding only the
    // difference, say 2 when it goes from 3 to 5, lets the manager's total outlive it.
    const int dropped_before = reassembler.dropped();
    auto pdu = reassembler.feed(acl->packet_boundary, acl->data);
    _dropped_fragments += reassembler.dropped() - dropped_before;
    if (pdu) connection->deliver_pdu(*pdu);
}

void ConnectionManager::on_event(const Event& event) {
    switch (event.code) {
    case evt::DISCONNECTION_COMPLETE:
        on_disconnection_complete(event);
        return;
    case evt::NUMBER_OF_COMPLETED_PACKETS:
        on_completed_packets(event);
        return;
    case evt::LE_META: {
        // Without this check, size() - 1 below would wrap around for an empty event.
        if (event.parameters.empty()) return;
        // Skips the subevent code, so that the parsers start at the status or first field.
        std::span<const uint8_t> rest(event.parameters.data() + 1, event.parameters.size() - 1);
        switch (event.parameters[0]) {
        case evt::LE_CONNECTION_COMPLETE: on_connection_complete(rest, false); return;
        case evt::LE_ENHANCED_CONNECTION_COMPLETE: on_connection_complete(rest, true); return;
        case evt::LE_CONNECTION_UPDATE_COMPLETE: on_connection_update_complete(rest); return;
        default: return;
        }
    }
    default: return;
    }
}

// Handles both forms of the event; they differ only in the 12 address bytes the enhanced one
// carries between peer address and interval. Links in either role arrive here, asked for or not.
void ConnectionManager::on_connection_complete(std::span<const uint8_t> p, bool enhanced) {
    ByteReader r(p);
    auto status = r.u8();
    auto handle = r.u16();
    auto role = r.u8();
    auto peer_type = r.u8();
    auto peer = r.take(6);
    if (enhanced && !r.take(12)) return;  // local and peer resolvable private addresses
    auto interval = r.u16();
    auto latency = r.u16();
    auto timeout = r.u16();
    // The last read is the clock accuracy byte: its value is not used, but an event that ends
    // before it is malformed.
    if (!status || !handle || !role || !peer_type || !peer || !interval || !latency || !timeout || !r.u8()) {
        LOG.d("malformed connection complete dropped");
        return;
    }
    if (*status != HCI_SUCCESS) {
        // A cancelled attempt ends here too. The error names LE_CREATE_CONNECTION even when the
        // extended command was sent.
        if (_pending) _pending->set_exception(std::make_exception_ptr(HciError(op::LE_CREATE_CONNECTION, *status)));
        return;
    }
    BdAddr address{};
    std::copy(peer->begin(), peer->end(), address.begin());
    // The inverse of interval_units and timeout_units: 24 gives 30 ms, 400 gives 4000 ms.
    LinkParameters parameters{*interval * 1.25, *latency, *timeout * 10.0};
    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    // Only the low 12 bits form the handle. The send callback is weak because the manager's map
    // owns the connection, so a strong pointer would close a cycle.
    auto connection = std::make_shared<Connection>(
        *handle & 0x0FFF, *role == 0 ? Role::Central : Role::Peripheral, *peer_type, address, parameters,
        [weak](uint16_t h, Bytes frame) {
            if (auto self = weak.lock()) self->send_frame(h, std::move(frame));
        });
    if (auto stale = find(connection->handle())) {
        // The controller reuses the handle of a link it still counts as up here: it ended that
        // link without telling (a lost Disconnection Complete). Its users hear of it now,
        // rather than wait on a link that is gone or take the new one's traffic for theirs.
        LOG.w("connection complete for live handle " + hex_handle(connection->handle()) + ": the link to " +
              stale->peer_address_text() + " is taken as ended");
        end_link(connection->handle(), HCI_UNKNOWN_CONNECTION_IDENTIFIER_ERROR);
    }
    // Registered before anyone is told, so that the listener can already find the link and send on
    // it.
    _connections[connection->handle()] = connection;
    _reassemblers.erase(connection->handle());
    LOG.d([&] { return "connection complete: " + connection->peer_address_text() + ", handle=" + hex_handle(connection->handle()); });
    if (_on_connection) _on_connection(connection);
    // Only a link in the central role answers connect(). One that the peer opened leaves the
    // attempt waiting and stays open.
    const bool awaited = _pending && !_pending->done() && connection->role() == Role::Central;
    if (awaited) {
        _pending->set_result(connection);
        return;
    }
    if (connection->role() == Role::Central && (!_pending || _pending->done())) {
        // Came after its attempt gave up: nobody will use it, so it is not left open.
        std::weak_ptr<ConnectionManager> w = weak_from_this();
        Command c{op::DISCONNECT, {}};
        put_u16(c.parameters, connection->handle());
        c.parameters.push_back(HCI_REMOTE_USER_TERMINATED_CONNECTION_ERROR);
        // This is no coroutine, so the answer is not awaited. The entry remains in the map until
        // the Disconnection Complete arrives.
        _host->send_command_sync(std::move(c));
    }
}

void ConnectionManager::on_disconnection_complete(const Event& event) {
    ByteReader r(event.parameters);
    auto status = r.u8();
    auto handle = r.u16();
    auto reason = r.u8();
    // A failure status means the link still stands, so nothing is removed.
    if (!status || !handle || !reason || *status != HCI_SUCCESS) return;
    const uint16_t h = *handle & 0x0FFF;
    // Logged before end_link, which erases the entry that the peer's address is looked up in.
    LOG.d([&] {
        auto connection = find(h);
        return "disconnection complete: " + (connection ? connection->peer_address_text() : std::string("?")) +
               ", handle=" + hex_handle(h) + ", reason=" + hex_byte(*reason);
    });
    end_link(h, *reason);
}

void ConnectionManager::on_transport_lost() {
    // No Disconnection Complete will come: with the controller gone, so is every link on it,
    // and its users learn it now rather than from a transaction time-out.
    end_every_link(HCI_HARDWARE_FAILURE_ERROR, std::make_exception_ptr(HciTransportLost("HCI transport lost")));
}

void ConnectionManager::end_every_link(uint8_t reason, std::exception_ptr attempt_failure) {
    // The handles are copied first because end_link erases from the map, which would invalidate
    // the iterator of a loop over it.
    std::vector<uint16_t> handles;
    for (const auto& [handle, connection] : _connections) handles.push_back(handle);
    for (uint16_t handle : handles) end_link(handle, reason);
    if (_pending && !_pending->done()) _pending->set_exception(attempt_failure);
}

// Everything kept for the handle is dropped before link_down tells the users, so a listener that
// calls find() no longer sees the link. The local pointer keeps the object alive during that call.
// For an unknown handle nobody is notified.
void ConnectionManager::end_link(uint16_t handle, uint8_t reason) {
    auto connection = find(handle);
    _connections.erase(handle);
    _reassemblers.erase(handle);
    // The controller reports no completed packets for a link that has ended, so the flow control
    // has to be told separately.
    _flow.on_disconnected(handle);
    if (connection) connection->link_down(reason);
}

void ConnectionManager::on_completed_packets(const Event& event) {
    ByteReader r(event.parameters);
    auto count = r.u8();
    // Each entry takes four bytes, a handle and a packet count, so two entries need exactly 8
    // bytes after the count byte. Checking this up front is what allows the unchecked dereferences
    // in the loop.
    if (!count || r.remaining() != *count * 4u) return;
    for (int i = 0; i < *count; ++i) {
        // Read in a statement of its own, since C++ does not fix the order in which two reads in
        // one argument list would run.
        const uint16_t handle = *r.u16() & 0x0FFF;
        _flow.on_completed(handle, *r.u16());
    }
}

void ConnectionManager::on_connection_update_complete(std::span<const uint8_t> p) {
    ByteReader r(p);
    auto status = r.u8();
    auto handle = r.u16();
    auto interval = r.u16();
    auto latency = r.u16();
    auto timeout = r.u16();
    // A failed update leaves the link on its old parameters, so the stored ones are kept.
    if (!status || !handle || !interval || !latency || !timeout || *status != HCI_SUCCESS) return;
    if (auto connection = find(*handle & 0x0FFF))
        connection->set_parameters({*interval * 1.25, *latency, *timeout * 10.0});
}

}  // namespace ble::hci
