// libusb behind the hot-plug interface.
#include <libusb.h>

#include <string>

#include "sensor/dongle/usb_radio_pool/hotplug_usb.h"
#include "sensor/dongle/usb_radio_pool/libusb_device_source.h"

namespace sensor::usb_radio_pool {
namespace {

// Takes over the context it is given and closes it at the end. Its own address is handed to libusb
// as the callback's user data, so the object must stay where it is while registered;
// open_context() creates it on the heap.
class LibusbHotplugContext final : public HotplugContext {
public:
    explicit LibusbHotplugContext(libusb_context* context) : _context(context), _view(borrow_libusb_context(context)) {}
    // The monitor keeps its context for the life of its thread; the callback (registered
    // without a handle kept) goes with it.
    ~LibusbHotplugContext() override {
        // The view borrows the context, so it goes before the context is closed.
        _view.reset();
        libusb_exit(_context);
    }

    void register_hotplug(std::function<void()> on_event) override {
        // The handler is stored before registration, so an event that arrives straight afterwards
        // already finds it.
        _on_event = std::move(on_event);
        // The flags are zero, without LIBUSB_HOTPLUG_ENUMERATE, so devices that are already
        // attached cause no call.
        const int rc = libusb_hotplug_register_callback(
            _context,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &LibusbHotplugContext::callback, this, nullptr);
        if (rc != LIBUSB_SUCCESS)
            throw UsbError(std::string("libusb_hotplug_register_callback: ") + libusb_error_name(rc));
    }

    void handle_events_timeout(std::chrono::nanoseconds limit) override {
        // The cast truncates: 2.5 s becomes 2 s and 500000 µs, while a limit below one microsecond
        // becomes zero, which handles what is pending without waiting.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
        timeval tv{};
        tv.tv_sec = static_cast<decltype(tv.tv_sec)>(us / 1000000);
        tv.tv_usec = static_cast<decltype(tv.tv_usec)>(us % 1000000);
        const int rc = libusb_handle_events_timeout_completed(_context, &tv, nullptr);
        // An interrupted wait counts as an early return, not a failure. Reaching the time limit is
        // reported by libusb as success.
        if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_INTERRUPTED)
            throw UsbError(std::string("libusb_handle_events_timeout: ") + libusb_error_name(rc));
    }

    UsbContext& usb() override { return *_view; }

private:
    // A static function because libusb takes a plain C function pointer; `self` leads back to the
    // object. The handler runs beneath libusb's C frames, so it must not let an exception escape.
    static int LIBUSB_CALL callback(libusb_context*, libusb_device*, libusb_hotplug_event, void* self) {
        auto* me = static_cast<LibusbHotplugContext*>(self);
        if (me->_on_event) me->_on_event();
        return 0;  // stay registered
    }

    libusb_context* _context;
    std::unique_ptr<UsbContext> _view;
    std::function<void()> _on_event;
};

class LibusbHotplug final : public HotplugUsb {
public:
    bool binding_available() const override { return true; }  // linked in
    void load_library() override { system_usb_backend().load_preferred_library(); }
    std::unique_ptr<HotplugContext> open_context() override {
        libusb_context* context = nullptr;
        const int rc = libusb_init(&context);
        if (rc != LIBUSB_SUCCESS) throw UsbError(std::string("libusb_init: ") + libusb_error_name(rc));
        return std::make_unique<LibusbHotplugContext>(context);
    }
    bool has_hotplug_capability() const override { return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0; }
};

}  // namespace

HotplugUsb& system_hotplug_usb() {
    // Allocated once and never destroyed, so the reference stays valid even while the process
    // shuts down.
    static auto* usb = new LibusbHotplug();
    return *usb;
}

}  // namespace sensor::usb_radio_pool
