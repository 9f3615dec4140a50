/*
 * Carries HCI packets over libusb transfers and puts the device handle and context behind the
 * transport's interfaces. The source keeps one IN transfer circulating per endpoint: its callback
 * feeds a reassembler, which hands whole packets to the handlers, then submits the same transfer
 * again. The sink uses a fresh transfer per packet and lets the callback free it. Source and sink
 * each share a TransferGroup with their transfers, so the group outlives them while a transfer is
 * pending. Callbacks run inside handle_events, so a thread must keep calling it until terminate
 * completes.
 */
#include "ble/hci/usb/libusb_io.h"

#include <libusb.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "sensor/base/common_tools/await_future.h"

namespace ble::hci {

namespace {

std::runtime_error usb_error(const char* what, int rc) {
    return std::runtime_error(std::string(what) + ": " + libusb_error_name(rc));
}

class LibusbDevice : public UsbDevice {
public:
    LibusbDevice(libusb_context* context, libusb_device_handle* handle) : _context(context), _handle(handle) {
        libusb_device_descriptor d{};
        // A failed read is only remembered here; it surfaces as an exception when an id is asked
        // for, so a device without readable ids can still be used.
        if (libusb_get_device_descriptor(libusb_get_device(handle), &d) == 0) {
            _vid = d.idVendor;
            _pid = d.idProduct;
            _have_ids = true;
        }
    }
    // No closing here: a transport that gave up on its event thread leaves both open.
    uint16_t vendor_id() override { return ids().first; }
    uint16_t product_id() override { return ids().second; }
    void release_interface(int number) override {
        // A device already unplugged counts as released, so that a close after removal goes on to
        // the handle and the context.
        if (int rc = libusb_release_interface(_handle, number); rc != 0 && rc != LIBUSB_ERROR_NO_DEVICE)
            throw usb_error("release interface", rc);
    }
    void close() override { libusb_close(_handle); }
    void close_context() override { libusb_exit(_context); }
    void interrupt_event_handler() override { libusb_interrupt_event_handler(_context); }
    void handle_events(std::chrono::milliseconds limit) override {
        // libusb refuses a timeval whose microseconds reach a second.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
        timeval tv{};
        // A limit of 1500 ms is 1500000 us, which splits into 1 second and 500000 microseconds.
        tv.tv_sec = static_cast<decltype(tv.tv_sec)>(us / 1000000);
        tv.tv_usec = static_cast<decltype(tv.tv_usec)>(us % 1000000);
        libusb_handle_events_timeout_completed(_context, &tv, nullptr);
    }

private:
    std::pair<uint16_t, uint16_t> ids() const {
        if (!_have_ids) throw std::runtime_error("device descriptor unavailable");
        return {_vid, _pid};
    }
    libusb_context* _context;
    libusb_device_handle* _handle;
    uint16_t _vid = 0, _pid = 0;
    bool _have_ids = false;
};

// Transfers in flight on one endpoint object, so that terminate can cancel them all and
// wait until libusb has called back for each.
class TransferGroup {
public:
    // Must come before the submit: the callback may run on the event thread at once, and its end()
    // has to find the transfer listed. False means the group is closed and the transfer must not
    // be submitted.
    bool begin(libusb_transfer* t) {
        std::lock_guard lock(_mu);
        if (_closed) return false;
        _live.push_back(t);
        return true;
    }
    bool closed() {
        std::lock_guard lock(_mu);
        return _closed;
    }
    // Callers free the transfer only after this returns, so a pointer still in _live is valid for
    // whoever holds the lock. The last one out completes the future cancel_all handed over.
    void end(libusb_transfer* t) {
        std::lock_guard lock(_mu);
        _live.erase(std::remove(_live.begin(), _live.end(), t), _live.end());
        if (_live.empty() && _drained) _drained->set_result();
    }
    void close() {
        std::lock_guard lock(_mu);
        _closed = true;
    }
    sensor::Future<void> cancel_all() {
        std::lock_guard lock(_mu);
        // Closed before cancelling, so that a callback finishing now does not resubmit and begin()
        // admits nothing new.
        _closed = true;
        auto drained = sensor::Future<void>::create();
        if (_live.empty()) {
            drained.set_result();
            return drained;
        }
        _drained = drained;
        // Cancelling only asks: each transfer stays listed until its callback calls end() on the
        // event thread. The lock held here keeps a callback from freeing a transfer while the loop
        // still uses it.
        for (auto* t : _live) libusb_cancel_transfer(t);
        return drained;
    }

private:
    std::mutex _mu;
    bool _closed = false;
    std::vector<libusb_transfer*> _live;
    // Set only when cancel_all found transfers in flight; otherwise the future it returns is
    // already complete.
    std::optional<sensor::Future<void>> _drained;
};

// Cuts one pipe's byte stream into packets by their own headers.
struct Reassembler {
    PacketType type;
    Bytes buf;
    // Appends the octets, then emits every complete packet, header included; an unfinished tail
    // waits in buf for the next transfer. One call may thus emit no packet or several.
    void feed(const uint8_t* data, size_t n, const std::function<void(Packet)>& emit) {
        buf.insert(buf.end(), data, data + n);
        for (;;) {
            const size_t header = type == PacketType::Event ? 2 : 4;
            if (buf.size() < header) return;
            // An event's length is its second octet; ACL data has it little-endian in the third
            // and fourth. Octets 1B 00 there give 27, so the packet is cut at 4 + 27 = 31.
            const size_t len = type == PacketType::Event ? buf[1] : static_cast<size_t>(buf[2] | (buf[3] << 8));
            if (buf.size() < header + len) return;
            emit(Packet{type, Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(header + len))});
            buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(header + len));
        }
    }
};

// The state of one IN endpoint, owned by its transfer through user_data. It is apart from the
// source object because the callback may still need it after the source is gone.
struct InPipe {
    std::shared_ptr<TransferGroup> group;
    Reassembler reassembler;
    UsbSourceHandlers handlers;
    std::vector<uint8_t> buffer;
};

// The size of an IN transfer's buffer for `wanted` octets: rounded up to a whole number of
// the endpoint's packets, since a packet the buffer has no room for ends the transfer in an
// overflow, its data lost.
int in_buffer_size(int wanted, int max_packet_size) {
    // Bits 11 and 12 of wMaxPacketSize count extra transactions per microframe, not octets.
    const int packet = max_packet_size > 0 ? (max_packet_size & 0x7FF) : 0;
    // Unknown: 512, a whole multiple of every full- and high-speed bulk packet size.
    const int unit = packet > 0 ? packet : 512;
    // With 64-octet packets, 257 wanted octets become 320 and 1028 become 1088; with 512-octet
    // packets, 1028 become 1536.
    return (wanted + unit - 1) / unit * unit;
}

std::string pipe_name(const libusb_transfer* t) {
    return t->type == LIBUSB_TRANSFER_TYPE_INTERRUPT ? "event IN" : "ACL IN";
}

// Either resubmits the transfer and returns, leaving pipe and transfer alive for the next round,
// or falls through to report a failure and free both. A cancelled transfer, or one that completes
// after close, ends without a report.
void LIBUSB_CALL on_in_done(libusb_transfer* t) {
    auto* pipe = static_cast<InPipe*>(t->user_data);
    std::string failure;
    if (t->status == LIBUSB_TRANSFER_COMPLETED) {
        pipe->reassembler.feed(t->buffer, static_cast<size_t>(t->actual_length), pipe->handlers.on_packet);
        if (!pipe->group->closed()) {
            const int rc = libusb_submit_transfer(t);
            if (rc == LIBUSB_SUCCESS) return;
            failure = pipe_name(t) + " resubmit failed: " + libusb_error_name(rc);
        }
    } else if (t->status != LIBUSB_TRANSFER_CANCELLED) {
        // libusb names transfer statuses too (LIBUSB_TRANSFER_NO_DEVICE, _STALL, _ERROR, _OVERFLOW).
        failure = pipe_name(t) + " transfer ended: " + libusb_error_name(t->status);
    }
    // A pipe that ends while open takes the controller's answers with it: the transport is lost.
    if (!failure.empty() && !pipe->group->closed() && pipe->handlers.on_failed) pipe->handlers.on_failed(failure);
    // The order matters: end() takes the transfer off the list before it is freed, and the group
    // is reached through pipe, which therefore goes last.
    pipe->group->end(t);
    libusb_free_transfer(t);
    delete pipe;
}

class LibusbSource : public UsbEndpoint {
public:
    LibusbSource(libusb_device_handle* handle, const UsbEndpoints& ep, UsbSourceHandlers handlers)
        : _handlers(std::move(handlers)) {
        // 257 octets hold the largest event, a 2-octet header and 255 octets of parameters. An ACL
        // packet longer than its buffer spans several transfers and is joined by the reassembler.
        start(handle, ep.event_in, PacketType::Event, LIBUSB_TRANSFER_TYPE_INTERRUPT, 2 + 255);
        start(handle, ep.acl_in, PacketType::Acl, LIBUSB_TRANSFER_TYPE_BULK, 4 + 1024);
    }
    void close() override { _group->close(); }
    asio::awaitable<void> terminate() override {
        auto drained = _group->cancel_all();
        co_await sensor::await_future(drained);
    }

private:
    void start(libusb_device_handle* handle, uint8_t endpoint, PacketType type, uint8_t transfer_type, int wanted) {
        // Endpoint 0 stands for a pipe the device does not have.
        if (!endpoint) return;
        const int size = in_buffer_size(wanted, libusb_get_max_packet_size(libusb_get_device(handle), endpoint));
        auto* pipe = new InPipe{_group, Reassembler{type, {}}, _handlers, std::vector<uint8_t>(static_cast<size_t>(size))};
        libusb_transfer* t = libusb_alloc_transfer(0);
        // The final 0 in both fills means no timeout: an IN transfer may wait indefinitely for the
        // controller to speak.
        if (transfer_type == LIBUSB_TRANSFER_TYPE_INTERRUPT)
            libusb_fill_interrupt_transfer(t, handle, endpoint, pipe->buffer.data(), size, on_in_done, pipe, 0);
        else
            libusb_fill_bulk_transfer(t, handle, endpoint, pipe->buffer.data(), size, on_in_done, pipe, 0);
        _group->begin(t);
        if (int rc = libusb_submit_transfer(t); rc != 0) {
            // libusb does not call back for a transfer it refused, so what on_in_done would have
            // cleaned up is undone here.
            _group->end(t);
            libusb_free_transfer(t);
            delete pipe;
            throw usb_error("submit IN transfer", rc);
        }
    }
    UsbSourceHandlers _handlers;
    std::shared_ptr<TransferGroup> _group = std::make_shared<TransferGroup>();
};

// Keeps the octets alive until the callback, since libusb reads the buffer after send has
// returned.
struct OutTransfer {
    std::shared_ptr<TransferGroup> group;
    std::vector<uint8_t> buffer;
};

// Runs once for each submitted transfer, whether it was sent, failed or was cancelled, and
// releases what send allocated.
void LIBUSB_CALL on_out_done(libusb_transfer* t) {
    auto* out = static_cast<OutTransfer*>(t->user_data);
    out->group->end(t);
    libusb_free_transfer(t);
    delete out;
}

class LibusbSink : public UsbSink {
public:
    LibusbSink(libusb_device_handle* handle, const UsbEndpoints& ep) : _handle(handle), _ep(ep) {}
    void send(const Packet& packet) override {
        auto* out = new OutTransfer{_group, {}};
        libusb_transfer* t = libusb_alloc_transfer(0);
        if (packet.type == PacketType::Command) {
            // Class request to the device: bmRequestType 0x20, bRequest 0, wValue 0, wIndex 0.
            out->buffer.resize(LIBUSB_CONTROL_SETUP_SIZE + packet.bytes.size());
            // The setup packet must be written first, because libusb_fill_control_transfer takes
            // the transfer's length from it. A 3-octet command gives a length field of 3 and a
            // transfer of 8 + 3 = 11 octets.
            libusb_fill_control_setup(out->buffer.data(),
                                      static_cast<uint8_t>(static_cast<unsigned>(LIBUSB_REQUEST_TYPE_CLASS) |
                                                           static_cast<unsigned>(LIBUSB_RECIPIENT_DEVICE)),
                                      0, 0,
                                      0, static_cast<uint16_t>(packet.bytes.size()));
            std::copy(packet.bytes.begin(), packet.bytes.end(), out->buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE);
            libusb_fill_control_transfer(t, _handle, out->buffer.data(), on_out_done, out, 0);
        } else if (packet.type == PacketType::Acl && _ep.acl_out) {
            out->buffer = packet.bytes;
            libusb_fill_bulk_transfer(t, _handle, _ep.acl_out, out->buffer.data(), static_cast<int>(out->buffer.size()),
                                      on_out_done, out, 0);
        } else {
            // Other packet types, and ACL data without a bulk OUT endpoint, are dropped.
            libusb_free_transfer(t);
            delete out;
            return;
        }
        // A closed group short-circuits the submit. Either way no callback will come, so the
        // transfer and its buffer are freed here.
        if (!_group->begin(t) || libusb_submit_transfer(t) != 0) {
            _group->end(t);
            libusb_free_transfer(t);
            delete out;
        }
    }
    void close() override { _group->close(); }
    asio::awaitable<void> terminate() override {
        auto drained = _group->cancel_all();
        co_await sensor::await_future(drained);
    }

private:
    libusb_device_handle* _handle;
    UsbEndpoints _ep;
    std::shared_ptr<TransferGroup> _group = std::make_shared<TransferGroup>();
};

}  // namespace

std::shared_ptr<UsbDevice> make_libusb_device(libusb_context* context, libusb_device_handle* handle) {
    return std::make_shared<LibusbDevice>(context, handle);
}

std::shared_ptr<UsbEndpoint> make_libusb_source(libusb_device_handle* handle, const UsbEndpoints& endpoints,
                                                UsbSourceHandlers handlers) {
    return std::make_shared<LibusbSource>(handle, endpoints, std::move(handlers));
}


std::shared_ptr<UsbSink> make_libusb_sink(libusb_device_handle* handle, const UsbEndpoints& endpoints) {
    return std::make_shared<LibusbSink>(handle, endpoints);
}

}  // namespace ble::hci
