#include "ble/hci/l2cap/le_signalling.h"

#include "ble/hci/defs/byte_reader.h"

namespace ble::hci {

std::shared_ptr<LeSignalling> LeSignalling::attach(const std::shared_ptr<Connection>& connection,
                                                   std::shared_ptr<Host> host, std::shared_ptr<Scheduler> scheduler) {
    std::shared_ptr<LeSignalling> signalling(new LeSignalling(connection, std::move(host), std::move(scheduler)));
    connection->set_channel_handler(l2cap::LE_SIGNALLING_CID,
                                    [signalling](std::span<const uint8_t> frame) { signalling->on_frame(frame); });
    std::weak_ptr<LeSignalling> weak = signalling;
    connection->add_disconnection_listener([weak](uint8_t) {
        if (auto self = weak.lock()) self->_pending.reset();  // cancels the waiting update
    });
    return signalling;
}

LeSignalling::LeSignalling(std::weak_ptr<Connection> connection, std::shared_ptr<Host> host,
                           std::shared_ptr<Scheduler> scheduler)
    : _connection(std::move(connection)), _host(std::move(host)), _scheduler(std::move(scheduler)) {}

bool LeSignalling::applicable(uint16_t latency, uint16_t timeout) {
    // What a controller takes in an LE Connection Update at the kit's interval: a latency of
    // at most 499 events, a time-out of 100 ms to 32 s that outlasts (1 + latency) intervals
    // twice over. Anything else the controller refuses, so accepting it would leave the
    // peer waiting for parameters that never come.
    constexpr uint32_t MAX_LATENCY = 499, MIN_TIMEOUT = 10, MAX_TIMEOUT = 3200;
    if (latency > MAX_LATENCY || timeout < MIN_TIMEOUT || timeout > MAX_TIMEOUT) return false;
    // In 1.25 ms units: timeout * 10 ms > (1 + latency) * interval * 1.25 ms * 2.
    return timeout * 8u > (1u + latency) * MIN_INTERVAL_UNITS * 2u;
}

void LeSignalling::on_frame(std::span<const uint8_t> frame) {
    // Signalling commands: code, identifier, data length (2), data; one per LE frame.
    ByteReader r(frame);
    auto code = r.u8();
    auto identifier = r.u8();
    auto length = r.u16();
    if (!code || !identifier || !length || r.remaining() != *length) return;
    if (*code == l2cap::CONNECTION_PARAMETER_UPDATE_REQUEST) {
        on_parameter_update_request(*identifier, r.rest());
        return;
    }
    if (*code == l2cap::COMMAND_REJECT || *code == l2cap::CONNECTION_PARAMETER_UPDATE_RESPONSE) return;
    respond(l2cap::COMMAND_REJECT, *identifier, {0x00, 0x00});  // command not understood
}

void LeSignalling::on_parameter_update_request(uint8_t identifier, std::span<const uint8_t> data) {
    auto connection = _connection.lock();
    if (!connection || !connection->is_up()) return;
    ByteReader r(data);
    auto interval_min = r.u16();
    auto interval_max = r.u16();
    auto latency = r.u16();
    auto timeout = r.u16();
    if (!interval_min || !interval_max || !latency || !timeout || r.remaining() != 0) {
        respond(l2cap::COMMAND_REJECT, identifier, {0x00, 0x00});
        return;
    }
    std::vector<uint8_t> result;
    if (connection->role() != Role::Central || !applicable(*latency, *timeout)) {
        put_u16(result, l2cap::PARAMETERS_REJECTED);
        respond(l2cap::CONNECTION_PARAMETER_UPDATE_RESPONSE, identifier, result);
        return;
    }
    put_u16(result, l2cap::PARAMETERS_ACCEPTED);
    respond(l2cap::CONNECTION_PARAMETER_UPDATE_RESPONSE, identifier, result);
    std::weak_ptr<LeSignalling> weak = weak_from_this();
    // Replacing the waiting update cancels it.
    _pending = _scheduler->call_later(PARAMETER_UPDATE_DELAY, [weak, l = *latency, t = *timeout] {
        auto self = weak.lock();
        if (!self) return;
        self->_pending.reset();
        self->issue_update(l, t);
    });
}

void LeSignalling::respond(uint8_t code, uint8_t identifier, const std::vector<uint8_t>& data) {
    auto connection = _connection.lock();
    if (!connection) return;
    std::vector<uint8_t> frame{code, identifier};
    put_u16(frame, static_cast<uint16_t>(data.size()));
    frame.insert(frame.end(), data.begin(), data.end());
    connection->send_pdu(l2cap::LE_SIGNALLING_CID, frame);
}

void LeSignalling::issue_update(uint16_t latency, uint16_t timeout) {
    auto connection = _connection.lock();
    if (!connection || !connection->is_up()) return;
    Command c{op::LE_CONNECTION_UPDATE, {}};
    put_u16(c.parameters, connection->handle());
    put_u16(c.parameters, MIN_INTERVAL_UNITS);
    put_u16(c.parameters, MIN_INTERVAL_UNITS);
    put_u16(c.parameters, latency);
    put_u16(c.parameters, timeout);  // the request gives it in the command's unit, 10 ms
    put_u16(c.parameters, 0);        // minimum CE length
    put_u16(c.parameters, 0);        // maximum CE length
    try {
        _host->send_command_sync(std::move(c));
    } catch (...) {
        // The peer's parameters are its business; a failed hand-over is not retried.
    }
}

}  // namespace ble::hci
