/*
 * Plays the device side of usbfs for a libusb client running under umockdev. An ioctl enters
 * on_ioctl, which locks the shared state and calls submit, discard or reap. IN transfers wait in a
 * queue per endpoint until pump() pairs them with packets the simulated controller has produced,
 * while control and bulk OUT transfers complete at once. Finished transfers gather in one queue,
 * from which reap returns them in order of completion. The helpers that take a State or its queues
 * expect the mutex to be held already.
 */
#include "tests/ble/hci_usb_umockdev/usbfs_bridge.h"

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

namespace usbtest {

namespace {
// One submitted URB: its memory as resolved in this process (synced back on reap).
struct Urb {
    // Both pointers carry a reference taken in submit(), since the URB outlives the ioctl that
    // brought it. Whoever takes an Urb out of the queues for good must drop both, as reap() does.
    UMockdevIoctlData* urb_data = nullptr;
    UMockdevIoctlData* buffer_data = nullptr;
    usbdevfs_urb* urb() const { return reinterpret_cast<usbdevfs_urb*>(urb_data->data); }
};
}  // namespace

// The maximum packet sizes of the test's descriptors: interrupt IN 0x81, bulk IN 0x82.
constexpr size_t EVENT_IN_MAX_PACKET = 0x10;
constexpr size_t ACL_IN_MAX_PACKET = 0x40;

// The methods here do not lock. output() is the controller's callback and can run inside a
// controller call made under mu, so locking there would deadlock on the non-recursive mutex.
struct UsbfsBridge::State {
    std::mutex mu;
    std::unique_ptr<ble::sim::SimController> controller;
    // The front packet may be the unsent rest of a larger one, because fill() removes bytes piece
    // by piece.
    std::deque<std::vector<uint8_t>> events, acl;
    std::deque<Urb> event_in, acl_in, completed;
    int claimed = 0;
    int event_in_error = 0, acl_in_error = 0;  // the next IN transfer's failure, as usbfs reports it
    std::chrono::steady_clock::time_point last_round{};
    UMockdevIoctlBase* handler = nullptr;

    // Takes a packet with its H4 indicator byte first. The indicator picks the queue and is then
    // stripped, since on USB the endpoint already tells events from ACL data. Packets of other
    // types are dropped.
    void output(std::vector<uint8_t> h4) {
        if (h4.empty()) return;
        std::vector<uint8_t> packet(h4.begin() + 1, h4.end());
        if (h4[0] == 0x04) events.push_back(std::move(packet));
        else if (h4[0] == 0x02) acl.push_back(std::move(packet));
    }

    // The device sends each packet of its stream in pieces of the endpoint's maximum packet
    // size, and sends no zero-length packet: a transfer ends at a short piece or a full
    // buffer. A piece larger than the room left ends it in an overflow, the piece lost, as
    // a host controller reports it.
    static void fill(std::deque<Urb>& waiting, std::deque<std::vector<uint8_t>>& data, size_t max_packet,
                     std::deque<Urb>& done) {
        // With 16-octet pieces and a 64-octet buffer, a 20-octet event goes as 16 + 4 and the
        // short piece ends the transfer at 20. A 16-octet event has no short piece, so a 5-octet
        // event queued behind it joins the same transfer, giving 21; with nothing behind it, the
        // transfer ends at 16.
        while (!waiting.empty() && !data.empty()) {
            Urb u = waiting.front();
            waiting.pop_front();
            const size_t room = static_cast<size_t>(u.urb()->buffer_length);
            size_t n = 0;
            int status = 0;
            while (!data.empty()) {
                auto& bytes = data.front();
                const size_t piece = std::min(bytes.size(), max_packet);
                // The subtraction cannot wrap, because n grows only by pieces that fitted.
                if (piece > room - n) status = -EOVERFLOW;
                else std::memcpy(u.buffer_data->data + n, bytes.data(), piece);
                bytes.erase(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(piece));
                if (bytes.empty()) data.pop_front();
                // Leaves before n is advanced, so actual_length counts only copied octets. A
                // 40-octet event into a 20-octet buffer copies 16, loses the next 16 to the
                // overflow, and the last 8 start the next transfer.
                if (status != 0) break;
                n += piece;
                if (piece < max_packet || n == room) break;
            }
            u.urb()->actual_length = static_cast<int>(n);
            u.urb()->status = status;
            done.push_back(u);
        }
    }
    // An armed error stays armed until a URB is waiting, then is cleared as it is used, so it ends
    // exactly one transfer.
    static void fail(std::deque<Urb>& waiting, int& error, std::deque<Urb>& done) {
        if (error == 0 || waiting.empty()) return;
        Urb u = waiting.front();
        waiting.pop_front();
        u.urb()->actual_length = 0;
        u.urb()->status = std::exchange(error, 0);
        done.push_back(u);
    }
    // Failures go first; otherwise queued data could complete the very URB that is meant to fail.
    void pump() {
        fail(event_in, event_in_error, completed);
        fail(acl_in, acl_in_error, completed);
        fill(event_in, events, EVENT_IN_MAX_PACKET, completed);
        fill(acl_in, acl, ACL_IN_MAX_PACKET, completed);
    }
};

namespace {
using State = UsbfsBridge::State;

// Returns 0 once the URB is queued, or -1 with err set to the errno for the client.
long submit(State& s, UMockdevIoctlData* arg, int& err) {
    GError* error = nullptr;
    UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    if (!urb_data) {
        g_clear_error(&error);
        err = EFAULT;
        return -1;
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
    // Follows the buffer pointer inside the client's URB, so the struct has to be resolved first
    // to know buffer_length.
    UMockdevIoctlData* buffer_data =
        umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), &error);
    if (!buffer_data) {
        g_clear_error(&error);
        err = EFAULT;
        return -1;
    }
    Urb u{G_TYPE_CHECK_INSTANCE_CAST(g_object_ref(urb_data), UMOCKDEV_TYPE_IOCTL_DATA, UMockdevIoctlData),
          G_TYPE_CHECK_INSTANCE_CAST(g_object_ref(buffer_data), UMOCKDEV_TYPE_IOCTL_DATA, UMockdevIoctlData)};
    switch (urb->type) {
    case USBDEVFS_URB_TYPE_CONTROL: {
        const uint8_t* b = buffer_data->data;
        // Class request to the device: an HCI command after the 8-octet setup packet.
        if (urb->buffer_length >= 8 && b[0] == 0x20) {
            std::vector<uint8_t> h4{0x01};
            h4.insert(h4.end(), b + 8, b + urb->buffer_length);
            s.controller->receive(h4);
        }
        urb->actual_length = urb->buffer_length > 8 ? urb->buffer_length - 8 : 0;
        urb->status = 0;
        s.completed.push_back(u);
        break;
    }
    case USBDEVFS_URB_TYPE_INTERRUPT:
        s.event_in.push_back(u);
        break;
    case USBDEVFS_URB_TYPE_BULK:
        // Bit 0x80 of the endpoint address marks the IN direction. An OUT transfer is reported as
        // fully sent and its data goes no further.
        if (urb->endpoint & 0x80) {
            s.acl_in.push_back(u);
        } else {
            urb->actual_length = urb->buffer_length;
            urb->status = 0;
            s.completed.push_back(u);
        }
        break;
    default:
        // This URB enters no queue, so reap() will never see it and its references are dropped
        // here.
        g_object_unref(u.urb_data);
        g_object_unref(u.buffer_data);
        err = EINVAL;
        return -1;
    }
    // Serves both directions of work: events the command has just produced, and a new IN URB for
    // which data was already waiting.
    s.pump();
    return 0;
}

long discard(State& s, UMockdevIoctlData* arg, int& err) {
    // The argument is the client's own URB address, so it is compared with client_addr and not
    // with an address in this process.
    const gulong target = *reinterpret_cast<gulong*>(arg->data);
    for (auto* queue : {&s.event_in, &s.acl_in}) {
        for (auto it = queue->begin(); it != queue->end(); ++it) {
            if (it->urb_data->client_addr != target) continue;
            it->urb()->status = -ENOENT;
            it->urb()->actual_length = 0;
            // A discarded URB still has to be reaped by the client, so it moves to completed with
            // the -ENOENT status usbfs uses for it.
            s.completed.push_back(*it);
            queue->erase(it);
            return 0;
        }
    }
    // A URB that has already completed is no longer in a waiting queue and ends here; the client
    // still gets it from reap().
    err = EINVAL;
    return -1;
}

long reap(State& s, UMockdevIoctlData* arg, int& err) {
    // Advertising rounds ride on the client's polling.
    const auto now = std::chrono::steady_clock::now();
    // At most one round per 100 ms, however fast the client polls. The pump() after it lets an
    // advertising report complete a URB in time for this same reap.
    if (now - s.last_round > std::chrono::milliseconds(100)) {
        s.last_round = now;
        s.controller->advertising_tick();
        s.pump();
    }
    if (s.completed.empty()) {
        err = EAGAIN;
        return -1;
    }
    // The argument points at the client's URB pointer; it is set to the reaped URB.
    GError* error = nullptr;
    UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
    if (!out) {
        g_clear_error(&error);
        err = EFAULT;
        return -1;
    }
    // Taken off the queue only after the argument has resolved, so an EFAULT above leaves the URB
    // to be reaped later.
    Urb u = s.completed.front();
    s.completed.pop_front();
    // Needs urb_data alive, hence the references are dropped afterwards.
    umockdev_ioctl_data_set_ptr(out, 0, u.urb_data);
    g_object_unref(u.urb_data);
    g_object_unref(u.buffer_data);
    return 0;
}

// Each path falls through to the single completion call at the end, so the client gets exactly one
// answer. The lock keeps out test code calling the bridge's public methods meanwhile.
gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto& s = *static_cast<State*>(user);
    std::lock_guard lock(s.mu);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    long res = 0;
    int err = 0;
    switch (request) {
    case USBDEVFS_SUBMITURB: res = submit(s, arg, err); break;
    case USBDEVFS_DISCARDURB: res = discard(s, arg, err); break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: res = reap(s, arg, err); break;
    case USBDEVFS_GET_CAPABILITIES: {
        GError* error = nullptr;
        if (auto* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &error)) {
            // A zero mask advertises none of the optional usbfs features.
            std::memset(caps->data, 0, sizeof(uint32_t));
        } else {
            g_clear_error(&error);
        }
        break;
    }
    case USBDEVFS_CLAIMINTERFACE: ++s.claimed; break;
    case USBDEVFS_RELEASEINTERFACE: --s.claimed; break;
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET: break;
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:  // no kernel driver bound, nothing to detach
        res = -1;
        err = ENODATA;
        break;
    default:
        res = -1;
        err = ENOTTY;
    }
    umockdev_ioctl_client_complete(client, res, err);
    return TRUE;
}
}  // namespace

UsbfsBridge::UsbfsBridge(ble::sim::SimControllerOptions options, std::vector<ble::sim::SimAdvertiser> advertisers)
    : _state(std::make_unique<State>()) {
    State* s = _state.get();
    // The callback keeps a raw State pointer. That holds because State sits on the heap at a fixed
    // address and owns the controller.
    s->controller = std::make_unique<ble::sim::SimController>(std::move(options), [s](std::vector<uint8_t> h4) { s->output(std::move(h4)); });
    for (auto& a : advertisers) s->controller->add_advertiser(std::move(a));
}

UsbfsBridge::~UsbfsBridge() {
    if (_state->handler) g_object_unref(_state->handler);
}

bool UsbfsBridge::attach(UMockdevTestbed* testbed, const char* devnode) {
    _state->handler = umockdev_ioctl_base_new();
    // Connected before attaching, so that the first ioctl already finds its handler.
    g_signal_connect(_state->handler, "handle-ioctl", G_CALLBACK(on_ioctl), _state.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, devnode, _state->handler, &error)) {
        std::fprintf(stderr, "attach_ioctl: %s\n", error ? error->message : "?");
        g_clear_error(&error);
        return false;
    }
    return true;
}

ble::sim::SimController& UsbfsBridge::controller() { return *_state->controller; }

// Takes a positive errno and stores it negated, as URB statuses are. A URB already waiting fails
// at once through pump(); otherwise the next one submitted does.
void UsbfsBridge::fail_next_in_transfer(Pipe pipe, int error) {
    std::lock_guard lock(_state->mu);
    (pipe == Pipe::event_in ? _state->event_in_error : _state->acl_in_error) = -error;
    _state->pump();
}

void UsbfsBridge::send_acl(std::vector<std::vector<uint8_t>> packets) {
    std::lock_guard lock(_state->mu);
    // All packets go in before the single pump(). A 64-octet packet fills its last piece, so the
    // packet after it can share its transfer; pumping after each one would end the transfer
    // between them.
    for (auto& p : packets) _state->controller->send_raw_acl(std::move(p));
    _state->pump();
}

int UsbfsBridge::claimed_interfaces() const {
    std::lock_guard lock(_state->mu);
    return _state->claimed;
}

}  // namespace usbtest
