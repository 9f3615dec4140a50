#pragma once
// GATT client of one BLE link, as a central sees it.
//
// Threading: every operation may be awaited from any executor; the client is
// thread-safe. Notification and disconnect callbacks run on the client's loop (the
// io_context given when the client was made), in arrival order.
#include <asio/awaitable.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace asio {
class io_context;
}

namespace ble {

// Every failure of the BLE layer (not connected, unknown characteristic, link lost,
// connect refused) is reported as this error.
class BleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Backend-specific connect arguments (dongle, transport ...); empty for the native stack.
using ClientKwargs = std::map<std::string, std::any>;
// Connect argument: the ATT MTU (int) the link asks for in its MTU exchange. A backend whose
// operating system makes the exchange itself ignores it.
inline constexpr const char* ATT_MTU_KWARG = "att_mtu";

struct ConnectionParameters {
    double connection_interval = 0.0;  // ms
    int peripheral_latency = 0;        // connection events
    int supervision_timeout = 0;       // ms
};

using NotifyCallback = std::function<void(std::span<const uint8_t>)>;

class GattClient {
public:
    virtual ~GattClient() = default;

    virtual const std::string& address() const = 0;
    virtual asio::awaitable<void> connect() = 0;
    // Closes the link; the disconnect callback runs once, as for a link loss.
    virtual asio::awaitable<void> disconnect() = 0;
    virtual bool is_connected() const = 0;
    // Negotiated ATT MTU in bytes (23 before an exchange).
    virtual int mtu_size() const = 0;
    virtual std::optional<ConnectionParameters> connection_parameters() const = 0;

    virtual asio::awaitable<std::vector<uint8_t>> read_gatt_char(std::string uuid) = 0;
    virtual asio::awaitable<void> write_gatt_char(std::string uuid, std::vector<uint8_t> data,
                                                  bool response) = 0;
    // Writes the characteristic's CCCD (notifications on / off).
    virtual asio::awaitable<void> start_notify(std::string uuid, NotifyCallback callback) = 0;
    virtual asio::awaitable<void> stop_notify(std::string uuid) = 0;

    // Called once per connection when the link ends, whoever ended it.
    virtual void set_disconnected_callback(std::function<void()> callback) = 0;

    // Subscribes to the stack's reports of changed connection parameters (called on the
    // client's loop; read connection_parameters() there). False when the stack makes no
    // such reports, as the operating system's stack does not.
    virtual bool subscribe_connection_parameter_updates(std::function<void()> on_update) { return false; }

    // Stamps of this link on one monotonic clock of the stack, in nanoseconds: when its
    // latest write (command or CCCD write) was handed to the stack, and when the
    // notification being delivered reached it (read inside the notification callback).
    // Send and receive stamps so compare exactly. None where the stack keeps no stamps.
    virtual std::optional<int64_t> last_write_stamp_ns() const { return std::nullopt; }
    virtual std::optional<int64_t> last_notify_stamp_ns() const { return std::nullopt; }
};

// How a discovered device makes clients for itself.
class DeviceHandle {
public:
    virtual ~DeviceHandle() = default;
    virtual std::unique_ptr<GattClient> make_client(asio::io_context& loop, const ClientKwargs& kwargs) = 0;
};

}  // namespace ble
