/*
 * Runs a USB transport: a thread of its own drives libusb, and what it receives is posted to the
 * owning event loop, where packets are delivered and losses reported. Closing goes the other way
 * in fixed steps: stop new transfers, cancel the pending ones, stop the thread, then release the
 * device. Each wait has a limit, so a stuck device delays the close but does not hang it. The exit
 * flag sits in a shared block under a lock, because the thread may outlive the transport.
 */
#include "ble/hci/usb/usb_transport.h"

#include <cstdio>
#include <string>

#include "sensor/base/common_tools/await_future.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/with_timeout.h"
#include "kelvana/trace_log.h"

namespace ble::hci {

namespace {
constexpr const char* TAG = "UsbRadioPool";

std::string seconds_since(std::chrono::steady_clock::time_point start) {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s);
    return text;
}

// The loop's address in decimal, enough to tell in a log whether two loops are the same.
std::string loop_identity(const std::shared_ptr<sensor::EventLoop>& loop) {
    return std::to_string(reinterpret_cast<uintptr_t>(loop.get()));
}

// Keeps the endpoint alive for as long as its terminate runs, also one given up on.
asio::awaitable<void> terminate_holding(std::shared_ptr<UsbEndpoint> endpoint) { co_await endpoint->terminate(); }

std::string hex4(uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v);
    return text;
}
}  // namespace

UsbTransport::UsbTransport(std::shared_ptr<sensor::EventLoop> loop, std::shared_ptr<UsbDevice> device,
                           std::shared_ptr<UsbSink> sink, int acl_interface, std::optional<int> sco_interface,
                           UsbCloseLimits limits)
    : Transport(std::move(loop)),
      _device(std::move(device)),
      _sink(std::move(sink)),
      _acl_interface(acl_interface),
      _sco_interface(sco_interface),
      _limits(limits) {
    // The ids are only descriptive metadata, so a device that cannot supply them still gets a
    // transport.
    try {
        _metadata.vendor_id = _device->vendor_id();
        _metadata.product_id = _device->product_id();
    } catch (...) {
    }
}

// Builds the transport in two steps, because the handlers need a weak pointer to an object that
// already exists. The source is made next and the thread started last, so _source is set before
// the thread first handles events.
std::shared_ptr<UsbTransport> UsbTransport::create(std::shared_ptr<sensor::EventLoop> loop, std::shared_ptr<UsbDevice> device,
                                                   SourceFactory make_source, std::shared_ptr<UsbSink> sink,
                                                   int acl_interface, std::optional<int> sco_interface,
                                                   UsbCloseLimits limits) {
    std::shared_ptr<UsbTransport> t(new UsbTransport(loop, device, std::move(sink), acl_interface, sco_interface, limits));
    std::weak_ptr<UsbTransport> weak = t;
    UsbSourceHandlers handlers;
    // Runs on the event thread and only posts; delivery happens on the loop. The weak pointer
    // avoids a cycle through _source, and a packet that arrives after the transport is gone is
    // dropped.
    handlers.on_packet = [weak, loop](Packet packet) {
        loop->try_post([weak, packet = std::move(packet)]() mutable {
            if (auto self = weak.lock()) self->deliver(std::move(packet));
        });
    };
    // Posted behind the packets that came before it, so they are delivered first.
    handlers.on_failed = [weak, loop](std::string why) {
        loop->try_post([weak, why = std::move(why)]() mutable {
            // A loss noticed after the close is not reported, since the pipes are then expected to
            // end.
            if (auto self = weak.lock(); self && !self->closed()) self->report_lost(std::move(why));
        });
    };
    t->_source = make_source(std::move(handlers));
    // The thread holds what it touches, so a close that gives up on it leaves it nothing dangling.
    auto shared = t->_shared;
    t->_event_thread = sensor::DaemonThread("usb_event", [shared, device] {
        for (;;) {
            {
                std::lock_guard guard(shared->lock);
                // The flag is read between passes, so the thread leaves after the current
                // handle_events, which EVENT_POLL bounds.
                if (shared->event_loop_should_exit) return;
            }
            device->handle_events(EVENT_POLL);
        }
    });
    return t;
}

UsbTransport::~UsbTransport() {
    if (!closed()) {
        // Never closed: stop the thread, but leave the device to the process's end rather
        // than release it under a thread that may not have left.
        std::lock_guard guard(_shared->lock);
        _shared->event_loop_should_exit = true;
    }
}

void UsbTransport::send(const Packet& packet) {
    if (!closed()) _sink->send(packet);
}

// Waits for one endpoint's transfers to end, but no longer than the limit. Timeout and failure are
// logged and swallowed so that the close goes on to its next step.
asio::awaitable<void> UsbTransport::terminate_endpoint(int idx, std::shared_ptr<UsbEndpoint> endpoint) {
    const std::string name = "bumble USB close: endpoint[" + std::to_string(idx) + "] terminate ";
    const auto ts = std::chrono::steady_clock::now();
    enum class End { done, timeout, failed } end = End::done;
    std::string failure;
    try {
        co_await sensor::with_timeout(terminate_holding(endpoint), _limits.endpoint_terminate, sensor::TimeoutPolicy::abandon);
    } catch (const sensor::TimeoutError&) {
        end = End::timeout;
    } catch (const std::exception& e) {
        // Cancellation of the close itself is no endpoint failure and has to reach the caller.
        if (sensor::is_cancellation(std::current_exception())) throw;
        end = End::failed;
        failure = e.what();
    }
    switch (end) {
    case End::done: sensor::TraceLog::d(TAG, name + "done in " + seconds_since(ts) + "s"); break;
    case End::timeout: sensor::TraceLog::w(TAG, name + "timeout (1s), continuing close"); break;
    case End::failed: sensor::TraceLog::d(TAG, name + "failed fast: " + failure); break;
    }
}

asio::awaitable<void> UsbTransport::close_on_owner() {
    // Keeps the transport alive across the suspensions below, even if its last outside owner lets
    // go.
    auto self = std::static_pointer_cast<UsbTransport>(shared_from_this());
    std::string vid_pid = "?";
    try {
        vid_pid = hex4(_device->vendor_id()) + ":" + hex4(_device->product_id());
    } catch (...) {
    }
    const auto cur_loop = sensor::EventLoop::current();
    const auto owner = owner_loop();
    const auto owner_thread_name = owner_thread();
    sensor::TraceLog::d(TAG, [&] {
        return "bumble USB close start: usb:" + vid_pid + ", cross_loop=" +
               (owner && owner != cur_loop ? "True" : "False") + ", loop=" + loop_identity(cur_loop) +
               ", owner_loop=" + (owner ? loop_identity(owner) : "None") +
               ", owner_thread=" + owner_thread_name.value_or("None") + ", thread=" + sensor::this_thread_name();
    });
    const auto t0 = std::chrono::steady_clock::now();

    // Both are closed before either is awaited, so that neither starts new transfers while the
    // other drains.
    _source->close();
    _sink->close();
    // The event thread must still be running here: it delivers the callbacks of the cancelled
    // transfers, and without them terminate would only time out.
    co_await terminate_endpoint(0, _source);
    co_await terminate_endpoint(1, _sink);

    {
        std::lock_guard guard(_shared->lock);
        _shared->event_loop_should_exit = true;
    }
    try {
        // Set after the flag, so that the woken thread finds it and leaves; otherwise it could sit
        // in handle_events for the rest of its poll.
        _device->interrupt_event_handler();
    } catch (...) {
    }
    // The join blocks, so it runs on a thread of its own while this loop goes on.
    auto joined = sensor::Future<bool>::create();
    {
        // The joiner works on its own copies of thread handle, limit and future, and so does not
        // touch the transport.
        sensor::DaemonThread joiner("usb_close_join", [thread = _event_thread, limit = _limits.event_thread_join, joined]() mutable {
            joined.set_result(thread.join_for(limit));
        });
    }
    // Only the end of the wait matters here; whether the thread really left is asked of the thread
    // itself below.
    co_await sensor::await_done(joined);

    if (_event_thread.is_alive()) {
        sensor::TraceLog::w(TAG, "bumble USB close: event thread still alive after 2s join");
        // Releasing the device or the context under a thread still inside libusb is what
        // aborts the process: both are left open, and the thread keeps what it holds.
        co_return;
    }

    try {
        // Interfaces go first because releasing them needs the open handle, and the handle goes
        // before the context it belongs to.
        _device->release_interface(_acl_interface);
        if (_sco_interface) _device->release_interface(*_sco_interface);
        _device->close();
        _device->close_context();
        sensor::TraceLog::d(TAG, "bumble USB close done: usb:" + vid_pid + ", total " + seconds_since(t0) + "s");
    } catch (const std::exception& e) {
        sensor::TraceLog::w(TAG, std::string("bumble USB close cleanup failed: ") + e.what());
    }
}

}  // namespace ble::hci
