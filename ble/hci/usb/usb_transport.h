#pragma once
// HCI over USB: commands as class control transfers, events from the interrupt endpoint,
// ACL data over the bulk endpoints, with an event thread of its own handling libusb's
// events. Closing is ordered so that the device and the libusb context are never released
// under a running event thread.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "ble/hci/transport/transport.h"
#include "ble/hci/usb/usb_parts.h"
#include "sensor/base/common_tools/daemon_thread.h"

namespace ble::hci {

struct UsbCloseLimits {
    std::chrono::nanoseconds endpoint_terminate = std::chrono::seconds(1);
    std::chrono::nanoseconds event_thread_join = std::chrono::seconds(2);
};

class UsbTransport : public Transport {
public:
    // How long one pass of the event thread may block in libusb.
    static constexpr std::chrono::milliseconds EVENT_POLL{100};

    // Starts the event thread. `make_source` builds the source with the handlers it is to
    // feed (called on the event thread; packets reach the owner loop from there, and so
    // does a failed IN pipe, as the transport's loss).
    using SourceFactory = std::function<std::shared_ptr<UsbEndpoint>(UsbSourceHandlers handlers)>;
    static std::shared_ptr<UsbTransport> create(std::shared_ptr<sensor::EventLoop> loop, std::shared_ptr<UsbDevice> device,
                                                SourceFactory make_source, std::shared_ptr<UsbSink> sink,
                                                int acl_interface, std::optional<int> sco_interface,
                                                UsbCloseLimits limits = {});
    ~UsbTransport() override;

    HciMetadata metadata() const override { return _metadata; }
    void send(const Packet& packet) override;
    bool event_thread_alive() const { return _event_thread.is_alive(); }

protected:
    asio::awaitable<void> close_on_owner() override;

private:
    struct Shared {
        std::mutex lock;
        bool event_loop_should_exit = false;
    };
    UsbTransport(std::shared_ptr<sensor::EventLoop> loop, std::shared_ptr<UsbDevice> device,
                 std::shared_ptr<UsbSink> sink, int acl_interface, std::optional<int> sco_interface,
                 UsbCloseLimits limits);
    asio::awaitable<void> terminate_endpoint(int idx, std::shared_ptr<UsbEndpoint> endpoint);

    std::shared_ptr<UsbDevice> _device;
    std::shared_ptr<UsbEndpoint> _source;
    std::shared_ptr<UsbSink> _sink;
    int _acl_interface;
    std::optional<int> _sco_interface;
    UsbCloseLimits _limits;
    HciMetadata _metadata;
    std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
    sensor::DaemonThread _event_thread;
};

}  // namespace ble::hci
