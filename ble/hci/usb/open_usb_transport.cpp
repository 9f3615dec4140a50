/*
 * Opens a USB Bluetooth controller by its textual name and builds a running transport on it. The
 * name passes through an optional process-wide translator, is parsed into a spec and matched
 * against the devices libusb lists. The chosen device is opened, its endpoints are read from the
 * first interface, that interface is claimed, and device, sink and source are handed to
 * UsbTransport. Until that succeeds, the opening code owns the context and the handle and closes
 * both on an exception; afterwards they belong to the transport's ordered close.
 */
#include "ble/hci/usb/open_usb_transport.h"

#include <libusb.h>

#include <mutex>
#include <stdexcept>

#include "ble/hci/usb/libusb_io.h"
#include "ble/hci/usb/usb_device_selector.h"
#include "sensor/base/common_tools/event_loop.h"
#include "kelvana/trace_log.h"

namespace ble::hci {

namespace {
constexpr const char* TAG = "UsbRadioPool";
// Wireless controller, RF controller, Bluetooth programming interface.
constexpr uint8_t BT_CLASS = 0xE0, BT_SUBCLASS = 0x01, BT_PROTOCOL = 0x01;

// Guards the installed translator, which may be set on one thread while another opens a device.
std::mutex translator_mu;
UsbSpecTranslator& translator() {
    // Allocated once and never destroyed, so it stays usable while other statics are torn down at
    // exit.
    static auto* t = new UsbSpecTranslator();
    return *t;
}

std::runtime_error usb_error(const std::string& what, int rc) {
    return std::runtime_error(what + ": " + libusb_error_name(rc));
}

// The device's own class codes, or its first interface's.
bool is_bluetooth_controller(libusb_device* dev, const libusb_device_descriptor& d) {
    if (d.bDeviceClass == BT_CLASS && d.bDeviceSubClass == BT_SUBCLASS && d.bDeviceProtocol == BT_PROTOCOL) return true;
    libusb_config_descriptor* config = nullptr;
    // An unconfigured device has no active configuration, so its first one is tried before giving
    // up.
    if (libusb_get_active_config_descriptor(dev, &config) != 0 &&
        libusb_get_config_descriptor(dev, 0, &config) != 0)
        return false;
    bool found = false;
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
        const auto& alt = config->interface[0].altsetting[0];
        found = alt.bInterfaceClass == BT_CLASS && alt.bInterfaceSubClass == BT_SUBCLASS &&
                alt.bInterfaceProtocol == BT_PROTOCOL;
    }
    libusb_free_config_descriptor(config);
    return found;
}

// Returns a device borrowed from the list, valid only while the list holds its reference, or null
// when nothing matches. Devices whose descriptor cannot be read are skipped and not counted.
libusb_device* find_device(libusb_device** list, ssize_t count, const UsbSpec& spec) {
    int seen = 0;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device* dev = list[i];
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(dev, &d) != 0) continue;
        if (spec.port) {
            uint8_t ports[8];
            const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
            // The negative result is tested first, since the vector must not be built from a range
            // that ends before it starts.
            if (n < 0 || libusb_get_bus_number(dev) != spec.port->first ||
                std::vector<uint8_t>(ports, ports + n) != spec.port->second)
                continue;
            // A port names a single device, so a wrong class is an error here and not a reason to
            // search on.
            if (!spec.forced && !is_bluetooth_controller(dev, d))
                throw std::runtime_error("USB device is not a Bluetooth controller (append ! to force)");
            return dev;
        }
        if (spec.ids) {
            if (d.idVendor != spec.ids->first || d.idProduct != spec.ids->second) continue;
            // seen counts only devices with matching ids: for index 1 the first match compares 0
            // and is passed over, the second compares 1 and is returned.
            if (seen++ == spec.ids_index) return dev;
            continue;
        }
        // Without port or ids, parse has set index, so the dereference holds. The && keeps other
        // devices from advancing seen; a forced spec counts every readable device, so "3!" names
        // the fourth.
        if ((spec.forced || is_bluetooth_controller(dev, d)) && seen++ == *spec.index) return dev;
    }
    return nullptr;
}

UsbEndpoints find_endpoints(libusb_device* dev) {
    UsbEndpoints ep;
    libusb_config_descriptor* config = nullptr;
    if (int rc = libusb_get_active_config_descriptor(dev, &config); rc != 0)
        throw usb_error("read configuration", rc);
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
        const auto& alt = config->interface[0].altsetting[0];
        ep.interface_number = alt.bInterfaceNumber;
        for (int i = 0; i < alt.bNumEndpoints; ++i) {
            const auto& e = alt.endpoint[i];
            // The top bit of the address gives the direction: 0x81 is an IN endpoint, 0x02 an OUT
            // endpoint.
            const bool in = (e.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
            const auto type = e.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
            if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in) ep.event_in = e.bEndpointAddress;
            if (type == LIBUSB_TRANSFER_TYPE_BULK && in) ep.acl_in = e.bEndpointAddress;
            if (type == LIBUSB_TRANSFER_TYPE_BULK && !in) ep.acl_out = e.bEndpointAddress;
        }
    }
    libusb_free_config_descriptor(config);
    // Only the event endpoint is required; an ACL endpoint that was not found stays 0, which
    // source and sink take as absent.
    if (!ep.event_in) throw std::runtime_error("no HCI event endpoint on the first interface");
    return ep;
}

std::shared_ptr<UsbTransport> open_resolved(const std::string& text, std::shared_ptr<sensor::EventLoop> loop) {
    // Parsed before libusb starts, so a malformed name throws with nothing to release.
    const UsbSpec spec = UsbSpec::parse(text);
    libusb_context* ctx = nullptr;
    if (int rc = libusb_init(&ctx); rc != 0) throw usb_error("libusb init", rc);
    libusb_device_handle* handle = nullptr;
    try {
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(ctx, &list);
        if (count < 0) throw usb_error("list USB devices", static_cast<int>(count));
        libusb_device* dev = nullptr;
        try {
            dev = find_device(list, count, spec);
        } catch (...) {
            libusb_free_device_list(list, 1);
            throw;
        }
        if (!dev) {
            libusb_free_device_list(list, 1);
            throw std::runtime_error("no USB device for usb:" + text);
        }
        // The list's reference keeps dev alive until the handle takes its own, so the list is
        // freed only after the open. The result is checked inside the try so that a failure frees
        // the list as well.
        const int rc = libusb_open(dev, &handle);
        UsbEndpoints endpoints;
        try {
            if (rc != 0) throw usb_error("open USB device", rc);
            endpoints = find_endpoints(dev);
        } catch (...) {
            libusb_free_device_list(list, 1);
            throw;
        }
        libusb_free_device_list(list, 1);
        // Lets the claim below detach a kernel driver bound to the interface. The result is
        // ignored because not every platform supports this.
        libusb_set_auto_detach_kernel_driver(handle, 1);
        if (int claim = libusb_claim_interface(handle, endpoints.interface_number); claim != 0)
            throw usb_error("claim interface", claim);
        auto device = make_libusb_device(ctx, handle);
        auto sink = make_libusb_sink(handle, endpoints);
        // The factory may capture locals by reference because create calls it before returning.
        return UsbTransport::create(
            loop, device, [&](UsbSourceHandlers handlers) { return make_libusb_source(handle, endpoints, std::move(handlers)); },
            sink, endpoints.interface_number, std::nullopt);
    } catch (...) {
        // The handle belongs to the context and must be closed before libusb_exit; it is null if
        // the failure came before or in the open.
        if (handle) libusb_close(handle);
        libusb_exit(ctx);
        throw;
    }
}
}  // namespace

void set_usb_spec_translator(UsbSpecTranslator t) {
    std::lock_guard lock(translator_mu);
    translator() = std::move(t);
}

std::shared_ptr<UsbTransport> open_usb_transport(const std::string& spec) {
    auto loop = sensor::EventLoop::current();
    if (!loop) throw std::logic_error("open_usb_transport must run on an event loop");
    UsbSpecTranslator translate;
    {
        std::lock_guard lock(translator_mu);
        // Copied under the lock and called outside it, so a translator may itself install another
        // without deadlock.
        translate = translator();
    }
    const std::string resolved = translate ? translate(spec) : spec;
    if (resolved != spec) sensor::TraceLog::d(TAG, "open USB transport: usb:" + spec + " -> usb:" + resolved);
    try {
        return open_resolved(resolved, loop);
    } catch (const std::exception& e) {
        sensor::TraceLog::w(TAG, "open USB transport failed: usb:" + spec + " (resolved usb:" + resolved + "): " + e.what());
        throw;
    }
}

}  // namespace ble::hci
