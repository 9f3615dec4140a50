/*
 * Stands in for libusb behind the UsbBackend interface. A test adds FakeDevice records, and each
 * enumeration wraps them in Device objects that answer from the record. Wrapper and test share the
 * record, so a field changed later takes effect and the open counter stays readable after the
 * wrappers are gone. Errors are switched on by flags on the device or on the library. Contexts
 * must not outlive the FakeUsb, whose counters they update.
 */
#pragma once
// A scriptable USB library for the dongle tests: devices described in a few fields,
// with counters for opens and contexts so tests can tell what was touched.
#include "sensor/dongle/usb_radio_pool/usb_device_source.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sensor::usb_radio_pool::testing {

struct FakeDevice {
    UsbId ids{0, 0};
    UsbClassTriple device_class{};
    // The outer list is one entry per configuration, the inner one that configuration's class
    // triples in order.
    std::vector<std::vector<UsbClassTriple>> configs;  // alternate settings per configuration
    // For bus and ports, nullopt plays the value that cannot be read, which differs from bus 0 or
    // an empty path.
    std::optional<int> bus = 1;
    std::optional<std::vector<int>> ports = std::vector<int>{1};
    UsbOpenResult open_result = UsbOpenResult::Opened;
    bool ids_fail = false;
    bool class_fail = false;
    int opens = 0;
};

inline FakeDevice bt_controller(uint16_t vid, uint16_t pid, int bus, std::vector<int> ports) {
    FakeDevice d;
    d.ids = {vid, pid};
    // The class sits on the device itself and configs stays empty, so a test that needs interfaces
    // has to fill them in.
    d.device_class = USB_BT_HCI_CLASS_TUPLE;
    d.bus = bus;
    d.ports = std::move(ports);
    return d;
}

// A known model that announces a vendor class.
inline FakeDevice vendor_class_device(uint16_t vid, uint16_t pid, int bus, std::vector<int> ports) {
    FakeDevice d = bt_controller(vid, pid, bus, std::move(ports));
    d.device_class = {0xFF, 0xFF, 0xFF};
    return d;
}

class FakeUsb final : public UsbBackend {
public:
    std::vector<std::shared_ptr<FakeDevice>> devices;
    bool available_flag = true;
    bool context_fails = false;
    bool enumeration_fails = false;
    int contexts_made = 0;
    int contexts_open = 0;
    int enumerations = 0;

    // Returns the stored record, not a copy, so a test can go on scripting it: add(...)->ids_fail
    // = true takes effect at the next read.
    std::shared_ptr<FakeDevice> add(FakeDevice device) {
        devices.push_back(std::make_shared<FakeDevice>(std::move(device)));
        return devices.back();
    }
    int total_opens() const {
        int n = 0;
        for (const auto& d : devices) n += d->opens;
        return n;
    }

    std::string library_name() const override { return "libusb-1.0"; }
    bool available() const override { return available_flag; }
    void load_preferred_library() override {}
    std::unique_ptr<UsbContext> open_context() override {
        // Throws before counting, so a failed open leaves contexts_made at 0.
        if (context_fails) throw UsbError("LIBUSB_ERROR_NO_MEM");
        ++contexts_made;
        return std::make_unique<Context>(*this);
    }
    // A context the caller owns, as the hot-plug monitor would pass it.
    std::unique_ptr<UsbContext> borrowed_context() { return std::make_unique<Context>(*this, false); }

private:
    class Device final : public UsbDevice {
    public:
        explicit Device(std::shared_ptr<FakeDevice> d) : _d(std::move(d)) {}
        UsbId ids() const override {
            // Checked at each call, so only reading the ids fails; enumeration itself still yields
            // the device.
            if (_d->ids_fail) throw UsbError("LIBUSB_ERROR_IO");
            return _d->ids;
        }
        UsbClassTriple device_class() const override {
            if (_d->class_fail) throw UsbError("LIBUSB_ERROR_IO");
            return _d->device_class;
        }
        int configuration_count() const override { return static_cast<int>(_d->configs.size()); }
        // at() throws std::out_of_range for an index outside configuration_count().
        std::vector<UsbClassTriple> interface_classes(int index) const override { return _d->configs.at(index); }
        std::optional<int> bus_number() const override { return _d->bus; }
        std::optional<std::vector<int>> port_numbers() const override { return _d->ports; }
        UsbOpenResult try_open() override {
            // Counts attempts, including those that are refused.
            ++_d->opens;
            return _d->open_result;
        }

    private:
        std::shared_ptr<FakeDevice> _d;
    };

    class Context final : public UsbContext {
    public:
        // Only an owned context goes into contexts_open. It is added here and taken off in the
        // destructor, so 0 after a call means that what was opened has been closed.
        explicit Context(FakeUsb& usb, bool owned = true) : _usb(usb), _owned(owned) {
            if (_owned) ++_usb.contexts_open;
        }
        ~Context() override {
            if (_owned) --_usb.contexts_open;
        }
        std::vector<std::unique_ptr<UsbDevice>> devices() override {
            // Counted before the failure check, so a failed enumeration shows up too.
            ++_usb.enumerations;
            if (_usb.enumeration_fails) throw UsbError("LIBUSB_ERROR_NO_DEVICE");
            std::vector<std::unique_ptr<UsbDevice>> out;
            // Each enumeration makes new wrappers around the same records, so opens adds up over
            // several enumerations.
            for (const auto& d : _usb.devices) out.push_back(std::make_unique<Device>(d));
            return out;
        }

    private:
        FakeUsb& _usb;
        bool _owned;
    };
};

}  // namespace sensor::usb_radio_pool::testing
