#pragma once
// The pieces a USB transport is made of, as interfaces so that its ordered close can be
// exercised without a device: the device with its libusb context, and the two HCI
// endpoints (packets from the controller, packets to it).
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "ble/hci/defs/hci_packets.h"

namespace ble::hci {

class UsbDevice {
public:
    virtual ~UsbDevice() = default;
    // Each throws std::runtime_error on failure.
    virtual uint16_t vendor_id() = 0;
    virtual uint16_t product_id() = 0;
    virtual void release_interface(int number) = 0;
    virtual void close() = 0;          // the device handle
    virtual void close_context() = 0;  // the libusb context
    // Wakes a thread blocked in handle_events.
    virtual void interrupt_event_handler() = 0;
    // One pass of event handling, returning within `limit` (the event thread's body).
    virtual void handle_events(std::chrono::milliseconds limit) = 0;
};

class UsbEndpoint {
public:
    virtual ~UsbEndpoint() = default;
    // Stops starting new transfers.
    virtual void close() = 0;
    // Cancels the transfers in flight and completes once all of them have ended.
    virtual asio::awaitable<void> terminate() = 0;
};

// What a source reports, on the event thread: each packet from the controller, and the end
// of an IN pipe that was not closed (the device gone, a stall, a transfer error), after
// which nothing more arrives from it.
struct UsbSourceHandlers {
    std::function<void(Packet)> on_packet;
    std::function<void(std::string why)> on_failed;
};

class UsbSink : public UsbEndpoint {
public:
    virtual void send(const Packet& packet) = 0;
};

}  // namespace ble::hci
