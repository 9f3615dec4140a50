/*
 * Speaks ATT over one link, both as the side that asks and as the side that answers. request()
 * queues a PDU, send_next moves one at a time into _outstanding and starts its timer, and a
 * matching response settles it through finish_outstanding, which sends the next. A time-out or a
 * lost link goes to fail_all instead, which fails everything waiting and marks the bearer dead for
 * good. PDUs from the peer enter at on_pdu, which sorts them by kind.
 */
#include "ble/hci/att/att_bearer.h"

#include <algorithm>

#include "ble/hci/defs/byte_reader.h"
#include "ble/hci/l2cap/le_signalling.h"
#include "ble/stack_log/stack_log.h"
#include "sensor/base/common_tools/await_future.h"

namespace ble::hci {

namespace {
constexpr ble::StackLogger LOG{"bumble.att"};

std::string hex2(uint8_t v) {
    static const char* digits = "0123456789ABCDEF";
    return std::string{'0', 'x', digits[v >> 4], digits[v & 0xF]};
}
}  // namespace

AttErrorResponse::AttErrorResponse(uint8_t request, uint16_t handle, uint8_t code)
    : AttError("ATT error " + hex2(code) + " for request " + hex2(request) + " on handle " + std::to_string(handle)),
      _code(code) {}

// The caller must keep the returned bearer: both handlers hold it weakly, and once it is gone they
// ignore what arrives. The bearer in turn holds the link weakly.
std::shared_ptr<AttBearer> AttBearer::attach(const std::shared_ptr<Connection>& connection,
                                             std::shared_ptr<Scheduler> scheduler, uint16_t receive_mtu) {
    std::shared_ptr<AttBearer> bearer(new AttBearer(connection, std::move(scheduler), receive_mtu));
    std::weak_ptr<AttBearer> weak = bearer;
    connection->set_channel_handler(l2cap::ATT_CID, [weak](std::span<const uint8_t> pdu) {
        if (auto self = weak.lock()) self->on_pdu(pdu);
    });
    connection->add_disconnection_listener([weak](uint8_t) {
        if (auto self = weak.lock()) self->fail_all("link lost");
    });
    return bearer;
}

// A receive MTU below 23 is raised to 23. _largest_mtu copies the raised value, which relies on
// _receive_mtu being declared before it.
AttBearer::AttBearer(std::weak_ptr<Connection> connection, std::shared_ptr<Scheduler> scheduler, uint16_t receive_mtu)
    : _connection(std::move(connection)),
      _scheduler(std::move(scheduler)),
      _receive_mtu(std::max(receive_mtu, att::DEFAULT_MTU)),
      _largest_mtu(_receive_mtu) {}

asio::awaitable<Bytes> AttBearer::request(Bytes pdu) {
    auto self = shared_from_this();
    // send_next sends nothing on a dead bearer, so a request queued now would never be answered.
    if (_dead) throw AttError(*_dead);
    auto answer = sensor::Future<Bytes>::create();
    _queue.push_back({std::move(pdu), answer});
    send_next();
    // Needs no time-out of its own, because the timer from send_next settles the future. Time
    // spent in the queue does not count towards the 30 s.
    co_return co_await sensor::await_future(answer);
}

asio::awaitable<uint16_t> AttBearer::exchange_mtu(uint16_t client_mtu) {
    auto self = shared_from_this();
    client_mtu = std::max(client_mtu, att::DEFAULT_MTU);
    // Raised before the request goes out, so that the peer may use the offered size as soon as it
    // has answered. It is never lowered again.
    _largest_mtu = std::max(_largest_mtu, client_mtu);
    Bytes req{att::EXCHANGE_MTU_REQ};
    put_u16(req, client_mtu);
    const Bytes rsp = co_await request(std::move(req));
    ByteReader r(rsp);
    r.u8();
    auto server_mtu = r.u16();
    if (!server_mtu) throw AttError("malformed Exchange MTU Response");
    // An offer of 247 against a server's 185 gives 185; a server that names 10 still gives 23.
    const uint16_t agreed = std::max(att::DEFAULT_MTU, std::min(client_mtu, *server_mtu));
    if (auto connection = _connection.lock()) connection->att_mtu = agreed;
    co_return agreed;
}

void AttBearer::send_command(std::span<const uint8_t> pdu) {
    if (auto connection = _connection.lock()) connection->send_pdu(l2cap::ATT_CID, pdu);
}

void AttBearer::send_next() {
    // Called after each new request and each finished one, so it has to do nothing while a
    // transaction runs.
    if (_outstanding || _queue.empty() || _dead) return;
    _outstanding = std::move(_queue.front());
    _queue.pop_front();
    std::weak_ptr<AttBearer> weak = weak_from_this();
    _timer = _scheduler->call_later(TRANSACTION_TIMEOUT, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // A transaction that timed out ends the bearer: a late response could be taken
        // for the answer to a later request.
        LOG.w("ATT transaction timed out");
        self->fail_all("ATT transaction timed out");
    });
    // The PDU stays in _outstanding after sending, as on_response matches the answer by its first
    // byte.
    send_command(_outstanding->pdu);
}

// The slot and the timer are cleared before the result is set, so that send_next finds the slot
// free and the old timer cannot end the bearer later. Without an error, a response must be given.
void AttBearer::finish_outstanding(std::exception_ptr error, std::optional<Bytes> response) {
    if (!_outstanding) return;
    auto done = std::move(*_outstanding);
    _outstanding.reset();
    _timer.reset();
    if (error) done.answer.set_exception(error);
    else done.answer.set_result(std::move(*response));
    send_next();
}

void AttBearer::fail_all(const std::string& why) {
    // Set first, so that nothing can start another request while the waiting ones are being
    // failed.
    _dead = why;
    _timer.reset();
    auto error = std::make_exception_ptr(AttError(why));
    if (_outstanding) _outstanding->answer.set_exception(error);
    _outstanding.reset();
    for (auto& p : _queue) p.answer.set_exception(error);
    _queue.clear();
}

void AttBearer::on_pdu(std::span<const uint8_t> pdu) {
    // The code from here on reads the op code without checking for it.
    if (pdu.empty()) return;
    const uint8_t opcode = pdu[0];
    switch (att::kind_of(opcode)) {
    case att::PduKind::Notification:
    case att::PduKind::Indication:
        on_value(pdu);
        return;
    case att::PduKind::Request:
        answer_request(pdu);
        return;
    case att::PduKind::Response:
        on_response(opcode, pdu);
        return;
    case att::PduKind::Ignored:
        return;
    }
}

// Compares with the largest MTU offered, not the agreed one: after an offer of 247 that ended at
// 185, a PDU of 200 bytes still passes. The PDU must not be empty, as the log reads its first
// byte.
bool AttBearer::over_mtu(std::span<const uint8_t> pdu) const {
    if (pdu.size() <= _largest_mtu) return false;
    LOG.w("ATT PDU " + hex2(pdu[0]) + " of " + std::to_string(pdu.size()) + " bytes exceeds the MTU of " +
          std::to_string(_largest_mtu) + ", dropped");
    return true;
}

void AttBearer::on_value(std::span<const uint8_t> pdu) {
    if (over_mtu(pdu)) return;
    const uint8_t opcode = pdu[0];
    ByteReader r(pdu.subspan(1));
    auto handle = r.u16();
    if (!handle) return;
    const auto& handler = opcode == att::HANDLE_VALUE_NTF ? _on_notification : _on_indication;
    try {
        // The value is a view into the received PDU, so a handler that wants to keep it must copy
        // it. It may be empty.
        if (handler) handler(*handle, r.rest());
    } catch (const std::exception& e) {
        // A subscriber's fault must not stop the link's traffic.
        LOG.w(std::string("handle value handler failed: ") + e.what());
    } catch (...) {
        LOG.w("handle value handler failed");
    }
    // Confirmed once whatever the handler did: an unconfirmed indication stalls the peer.
    if (opcode == att::HANDLE_VALUE_IND) {
        const uint8_t cfm = att::HANDLE_VALUE_CFM;
        send_command(std::span<const uint8_t>(&cfm, 1));
    }
}

void AttBearer::answer_request(std::span<const uint8_t> pdu) {
    // After a transaction time-out nothing more may be sent on the bearer.
    if (_dead) return;
    if (pdu[0] != att::EXCHANGE_MTU_REQ) {
        send_command(att::answer_over_empty_database(pdu));
        return;
    }
    ByteReader r(pdu.subspan(1));
    auto client_mtu = r.u16();
    // The request must be exactly three bytes long: the op code and a 16-bit MTU.
    if (!client_mtu || r.remaining() != 0) {
        send_command(att::error_response(pdu[0], 0x0000, att::ECODE_INVALID_PDU));
        return;
    }
    Bytes rsp{att::EXCHANGE_MTU_RSP};
    put_u16(rsp, _receive_mtu);
    // The answer goes out under the MTU in force before it; the new one holds from then on.
    send_command(rsp);
    // With a receive MTU of 247, a peer that names 185 gets 185, and one that names 10 gets 23.
    if (auto connection = _connection.lock())
        connection->att_mtu = std::max(att::DEFAULT_MTU, std::min(*client_mtu, _receive_mtu));
}

void AttBearer::on_response(uint8_t opcode, std::span<const uint8_t> pdu) {
    if (!_outstanding) return;  // nothing asked: a stray response is dropped
    ByteReader r(pdu.subspan(1));
    const uint8_t asked = _outstanding->pdu[0];
    if (opcode == att::ERROR_RSP) {
        auto request = r.u8();
        auto handle = r.u16();
        auto code = r.u8();
        // An error for some other request is ignored, and the outstanding one goes on waiting for
        // its own answer or its timer.
        if (!request || !handle || !code || *request != asked) return;
        finish_outstanding(std::make_exception_ptr(AttErrorResponse(*request, *handle, *code)), std::nullopt);
        return;
    }
    if (opcode != asked + 1) return;  // responses are the request's op code plus one
    // The request is failed rather than the PDU just dropped, so its caller need not wait for the
    // time-out. The bearer stays usable and the next request goes out.
    if (over_mtu(pdu)) {
        finish_outstanding(std::make_exception_ptr(AttError("ATT response " + hex2(opcode) + " exceeds the MTU")),
                           std::nullopt);
        return;
    }
    finish_outstanding(nullptr, Bytes(pdu.begin(), pdu.end()));
}

}  // namespace ble::hci
