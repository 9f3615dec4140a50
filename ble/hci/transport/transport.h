#pragma once
// An HCI transport: packets to and from one controller. It is bound to the event loop it
// was opened on (its owner): packets are delivered there, and send and the handler
// setters are called there. A close from any other loop is carried over to the owner.
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ble/hci/defs/hci_packets.h"

namespace sensor {
class EventLoop;
}

namespace ble::hci {

using PacketHandler = std::function<void(Packet)>;

// What the transport knows about the controller behind it (a USB device's ids).
struct HciMetadata {
    std::optional<uint16_t> vendor_id;
    std::optional<uint16_t> product_id;
};

class Transport : public std::enable_shared_from_this<Transport> {
public:
    // How long a close from another loop waits for the owner loop to run it.
    static constexpr std::chrono::seconds CROSS_LOOP_CLOSE_LIMIT{4};

    explicit Transport(std::shared_ptr<sensor::EventLoop> loop);
    virtual ~Transport();

    const std::shared_ptr<sensor::EventLoop>& loop() const { return _loop; }
    virtual HciMetadata metadata() const { return {}; }

    // Packets from the controller go to `handler` (replacing any earlier one); null drops them.
    void set_packet_handler(PacketHandler handler) { _handler = std::move(handler); }
    // Called once when the byte stream ends or breaks; at once when that already happened.
    void set_lost_handler(std::function<void(std::string)> handler);
    // Runs once on the owner loop right before a close there, while packets still flow
    // both ways (the host turns off a scan it left on, or the controller would go on
    // scanning for whoever opens it next; then it ends the commands still waiting). Not
    // run by a close away from a stopped owner loop, where no answer could arrive.
    void set_before_close(std::function<asio::awaitable<void>()> step) { _before_close = std::move(step); }
    virtual void send(const Packet& packet) = 0;

    // Closes the transport on its owner loop: at once when awaited there, else posted to
    // it and waited for at most `cross_loop_limit`. When the owner loop no longer runs,
    // the close runs on the caller's loop. A second close does nothing.
    asio::awaitable<void> close();
    // True once the close has begun tearing the transport down.
    bool closed() const { return _closed.load(); }
    // True once the byte stream ended or broke: nothing more comes from the controller.
    bool lost() const { return _lost_flag.load(); }

    // The loop and thread that first scanned or connected over this transport; the first
    // writer wins.
    void record_owner(std::shared_ptr<sensor::EventLoop> loop, std::string thread_name);
    std::shared_ptr<sensor::EventLoop> owner_loop() const;
    std::optional<std::string> owner_thread() const;

    void set_cross_loop_close_limit(std::chrono::nanoseconds limit) { _cross_loop_limit = limit; }

protected:
    virtual asio::awaitable<void> close_on_owner() = 0;
    void deliver(Packet packet);
    void report_lost(std::string why);

private:
    asio::awaitable<void> finish_close(bool on_owner);

    std::shared_ptr<sensor::EventLoop> _loop;
    PacketHandler _handler;
    std::function<asio::awaitable<void>()> _before_close;
    std::atomic<bool> _close_started{false};
    std::function<void(std::string)> _lost;
    std::optional<std::string> _lost_reason;
    std::atomic<bool> _lost_flag{false};  // _lost_reason is the owner loop's; this is anyone's
    std::atomic<bool> _closed{false};
    std::chrono::nanoseconds _cross_loop_limit = CROSS_LOOP_CLOSE_LIMIT;
    mutable std::mutex _owner_mu;
    std::weak_ptr<sensor::EventLoop> _owner_loop;
    bool _owner_recorded = false;
    std::string _owner_thread;
};

}  // namespace ble::hci
