#pragma once
// The ATT bearer of one link. As client: one request outstanding at a time (later ones wait
// their turn), each failed after the 30 s transaction time-out -- the MTU exchange too, so
// a silent peer cannot hang a connect -- after which the bearer takes no more requests;
// commands, notifications, and indications confirmed exactly once even when their
// handler throws. As server: the peer's requests are answered at once, apart from the
// kit's own (its MTU exchange with the receive MTU, any other with an Error Response over
// the empty database, see att_server.h). A notification, indication or response longer
// than any MTU the kit offered is not taken: ATT forbids it, and values are kept per handle.
// Loop-bound like the host.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>

#include "ble/hci/acl/connection.h"
#include "ble/hci/acl/scheduler.h"
#include "ble/hci/att/att_server.h"
#include "sensor/base/common_tools/future.h"

namespace ble::hci {

namespace att {
inline constexpr uint8_t ERROR_RSP = 0x01;
inline constexpr uint8_t EXCHANGE_MTU_REQ = 0x02;
inline constexpr uint8_t EXCHANGE_MTU_RSP = 0x03;
inline constexpr uint8_t HANDLE_VALUE_NTF = 0x1B;
inline constexpr uint8_t HANDLE_VALUE_IND = 0x1D;
inline constexpr uint8_t HANDLE_VALUE_CFM = 0x1E;
inline constexpr uint16_t DEFAULT_MTU = 23;
}  // namespace att

class AttError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The peer answered with an Error Response.
class AttErrorResponse : public AttError {
public:
    AttErrorResponse(uint8_t request, uint16_t handle, uint8_t code);
    uint8_t code() const { return _code; }

private:
    uint8_t _code;
};

class AttBearer : public std::enable_shared_from_this<AttBearer> {
public:
    static constexpr std::chrono::seconds TRANSACTION_TIMEOUT{30};

    // `receive_mtu` is what the peer's own MTU exchange is answered with; give the value
    // the kit's exchange asks for, so both directions agree on the same MTU.
    static std::shared_ptr<AttBearer> attach(const std::shared_ptr<Connection>& connection,
                                             std::shared_ptr<Scheduler> scheduler,
                                             uint16_t receive_mtu = att::DEFAULT_MTU);

    // Sends a request PDU and gives its response PDU. Raises AttErrorResponse, or AttError
    // on a time-out, a lost link or a bearer that timed out before.
    asio::awaitable<Bytes> request(Bytes pdu);
    // Exchange MTU with `client_mtu`; the link's ATT MTU becomes the smaller of both (at
    // least 23), which is returned.
    asio::awaitable<uint16_t> exchange_mtu(uint16_t client_mtu);
    void send_command(std::span<const uint8_t> pdu);

    using ValueHandler = std::function<void(uint16_t handle, std::span<const uint8_t> value)>;
    void set_notification_handler(ValueHandler handler) { _on_notification = std::move(handler); }
    void set_indication_handler(ValueHandler handler) { _on_indication = std::move(handler); }

private:
    struct Pending {
        Bytes pdu;
        sensor::Future<Bytes> answer;
    };
    AttBearer(std::weak_ptr<Connection> connection, std::shared_ptr<Scheduler> scheduler, uint16_t receive_mtu);
    void on_pdu(std::span<const uint8_t> pdu);
    bool over_mtu(std::span<const uint8_t> pdu) const;
    void on_value(std::span<const uint8_t> pdu);
    void on_response(uint8_t opcode, std::span<const uint8_t> pdu);
    void answer_request(std::span<const uint8_t> pdu);
    void send_next();
    void finish_outstanding(std::exception_ptr error, std::optional<Bytes> response);
    void fail_all(const std::string& why);

    std::weak_ptr<Connection> _connection;
    std::shared_ptr<Scheduler> _scheduler;
    uint16_t _receive_mtu;
    uint16_t _largest_mtu;  // the most the peer may send: the receive MTU or a larger one the kit offered
    std::deque<Pending> _queue;
    std::optional<Pending> _outstanding;
    std::unique_ptr<DelayedCall> _timer;
    std::optional<std::string> _dead;
    ValueHandler _on_notification;
    ValueHandler _on_indication;
};

}  // namespace ble::hci
