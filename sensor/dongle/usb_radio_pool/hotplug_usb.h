#pragma once
// What the hot-plug monitor needs of the USB library beyond enumeration: a context of
// its own, the hot-plug capability, callback registration and event handling. The
// libusb leaf implements it; tests give a fake.
#include <chrono>
#include <functional>
#include <memory>

#include "sensor/dongle/usb_radio_pool/usb_device_source.h"

namespace sensor::usb_radio_pool {

class HotplugContext {
public:
    virtual ~HotplugContext() = default;
    // Calls `on_event` for every device that arrives or leaves (any device); throws UsbError.
    virtual void register_hotplug(std::function<void()> on_event) = 0;
    // Handles pending events, waiting at most `limit`; callbacks run inside, on this thread.
    virtual void handle_events_timeout(std::chrono::nanoseconds limit) = 0;
    // The same context as enumeration sees it (left open by discovery).
    virtual UsbContext& usb() = 0;
};

class HotplugUsb {
public:
    virtual ~HotplugUsb() = default;
    // False when the USB library binding is missing.
    virtual bool binding_available() const = 0;
    // Prefers a USB library the kit ships; never fails.
    virtual void load_library() = 0;
    virtual std::unique_ptr<HotplugContext> open_context() = 0;
    virtual bool has_hotplug_capability() const = 0;
};

HotplugUsb& system_hotplug_usb();

}  // namespace sensor::usb_radio_pool
