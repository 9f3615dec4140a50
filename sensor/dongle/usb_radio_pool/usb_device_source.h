#pragma once
// What dongle discovery needs of a USB library, as small interfaces: the libusb leaf
// implements them for real, tests give fakes. Destroying a device releases its
// reference; destroying an owned context closes it.
#include "sensor/dongle/usb_radio_pool/usb_ids.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sensor::usb_radio_pool {

// A failure of the USB library; what() is the library's own error text.
struct UsbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class UsbOpenResult { Opened, AccessDenied, OtherError };

class UsbDevice {
public:
    virtual ~UsbDevice() = default;
    // Read from the device descriptor; throw UsbError when it cannot be read.
    virtual UsbId ids() const = 0;
    virtual UsbClassTriple device_class() const = 0;
    virtual int configuration_count() const = 0;
    // (class, subclass, protocol) of every alternate setting of every interface of
    // configuration `index`, in descriptor order.
    virtual std::vector<UsbClassTriple> interface_classes(int index) const = 0;
    // Absent when unreadable.
    virtual std::optional<int> bus_number() const = 0;
    virtual std::optional<std::vector<int>> port_numbers() const = 0;
    // Opens a handle and closes it at once.
    virtual UsbOpenResult try_open() = 0;
};

class UsbContext {
public:
    virtual ~UsbContext() = default;
    // Every attached device whose descriptor can be read, in the library's order.
    virtual std::vector<std::unique_ptr<UsbDevice>> devices() = 0;
};

class UsbBackend {
public:
    virtual ~UsbBackend() = default;
    virtual std::string library_name() const = 0;
    // False when the USB library is missing altogether.
    virtual bool available() const = 0;
    // Prefers a USB library the kit ships itself, when there is one; never fails.
    virtual void load_preferred_library() = 0;
    // A new, initialised context owned by the caller; throws UsbError.
    virtual std::unique_ptr<UsbContext> open_context() = 0;
};

// The process's libusb (the leaf in libusb_device_source.cpp).
UsbBackend& system_usb_backend();

}  // namespace sensor::usb_radio_pool
