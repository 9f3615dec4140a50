#pragma once
// The kit's GATT client of one link over a USB dongle (or any HCI transport), on the
// kit's own host: connect (with the ATT MTU exchange towards the device's target and the
// pause before service discovery), reads, writes, notifications and link events, logged
// with the device's MAC so the lines reach that device's log.
//
// Every operation runs on the dongle's loop (the loop of its transport) and may be
// awaited from any loop. Notification and disconnect callbacks run on the client loop
// given at construction. The start and stop writes of a stream can be held by an armed
// write gate: the matching write waits for the gate on the dongle's loop, then is stamped
// and sent there, so the devices released together send at once, each on its own dongle.
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ble/central/gatt_client.h"
#include "ble/hci/acl/connection.h"
#include "ble/hci/acl/scheduler.h"
#include "ble/hci/transport/transport.h"
#include "sensor/dongle/rudiz_bumble/transport_cfg.h"
#include "sensor/data_path/sync_write_gate/armed_write_gate.h"

namespace sensor {
class EventLoop;
}

namespace sensor::rudiz_bumble {

struct BumbleClientOptions {
    static constexpr int DEFAULT_ATT_MTU = 247;
    static constexpr std::chrono::milliseconds DISCOVERY_PAUSE{400};
    // How long a disconnect waits for the controller to report the link's end.
    static constexpr std::chrono::seconds DISCONNECT_WAIT{5};

    // The dongle: its transport is taken from the process's transport cache (opened there
    // at first use). `transport`, when set, is used instead.
    BumbleTransportCfg cfg;
    std::shared_ptr<ble::hci::Transport> transport;
    // The loop a transport not yet open is opened on (the dongle's); the caller's when none.
    std::shared_ptr<EventLoop> dongle_loop;
    // The device's name as its advertisement gave it, for the connect line.
    std::optional<std::string> name;
    // ATT MTU the connect asks for (the peer may agree on less).
    int att_mtu = DEFAULT_ATT_MTU;
    std::chrono::nanoseconds discovery_pause = DISCOVERY_PAUSE;
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
    // Timers of the link (ATT time-out, discovery pause, parameter updates); by default
    // the dongle loop's.
    std::shared_ptr<ble::hci::Scheduler> scheduler;
};

class RudizClientBumble : public ble::GattClient, public GateArmableLink {
public:
    static constexpr const char* TAG = "UsbRadioPool";

    // `address` as the scanner gives it: "AA:BB:CC:DD:EE:FF", "/P" after a public address.
    RudizClientBumble(std::string address, asio::io_context& client_loop, BumbleClientOptions options = {});
    ~RudizClientBumble() override;

    const std::string& address() const override;
    asio::awaitable<void> connect() override;
    asio::awaitable<void> disconnect() override;
    bool is_connected() const override;
    int mtu_size() const override;
    std::optional<ble::ConnectionParameters> connection_parameters() const override;
    asio::awaitable<std::vector<uint8_t>> read_gatt_char(std::string uuid) override;
    asio::awaitable<void> write_gatt_char(std::string uuid, std::vector<uint8_t> data, bool response) override;
    asio::awaitable<void> start_notify(std::string uuid, ble::NotifyCallback callback) override;
    asio::awaitable<void> stop_notify(std::string uuid) override;
    void set_disconnected_callback(std::function<void()> callback) override;
    bool subscribe_connection_parameter_updates(std::function<void()> on_update) override;
    // The device client measures first-packet delays between these two (both steady-clock).
    std::optional<int64_t> last_write_stamp_ns() const override { return last_write_perf_ns(); }
    std::optional<int64_t> last_notify_stamp_ns() const override { return last_notify_perf_ns(); }

    // The gate the next matching stream start or stop write waits for, on the dongle's
    // loop; `on_release` runs there once it has passed, right before the write goes.
    void arm_sync_write_gate(std::shared_ptr<vorlix::WriteGate> gate, std::optional<GateExpectation> expect = std::nullopt,
                             std::function<void()> on_release = {}) override;

    // Steady-clock nanoseconds when the last stamped write was handed over for sending,
    // and the wall-clock milliseconds of that moment; none before the first.
    std::optional<int64_t> last_write_perf_ns() const;
    std::optional<int64_t> last_write_wall_ms() const;
    // Steady-clock nanoseconds when the notification being delivered (or the last one)
    // arrived from the host; inside a notification callback it is that notification's.
    std::optional<int64_t> last_notify_perf_ns() const;
    // The link's HCI handle since its last link-up; none before.
    std::optional<int> link_handle() const;
    // The dongle spec the client connects through.
    std::string transport_text() const;

    struct State;

private:
    std::shared_ptr<State> _state;
};

}  // namespace sensor::rudiz_bumble
