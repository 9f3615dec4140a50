// libusb behind the USB interfaces. The kit links the system's libusb and ships none of
// its own, so there is no other library to prefer.
#include "sensor/dongle/usb_radio_pool/libusb_device_source.h"

#include <libusb.h>

#include <string>

namespace sensor::usb_radio_pool {
namespace {

// The message joins the failed call and libusb's symbolic name for the code, for example
// "libusb_init: LIBUSB_ERROR_NO_MEM".
[[noreturn]] void fail(const char* what, int code) {
    throw UsbError(std::string(what) + ": " + libusb_error_name(code));
}

// Holds its own reference to the libusb device, so it stays valid after devices() has freed the
// list it came from. The descriptor is a copy taken during enumeration, which lets the ids, device
// class and configuration count be read without another USB call. Copying is disabled because a
// second destructor would drop a reference that was never taken.
class LibusbDevice final : public UsbDevice {
public:
    LibusbDevice(libusb_device* device, const libusb_device_descriptor& descriptor)
        : _device(libusb_ref_device(device)), _descriptor(descriptor) {}
    ~LibusbDevice() override { libusb_unref_device(_device); }
    LibusbDevice(const LibusbDevice&) = delete;
    LibusbDevice& operator=(const LibusbDevice&) = delete;

    UsbId ids() const override { return {_descriptor.idVendor, _descriptor.idProduct}; }
    UsbClassTriple device_class() const override {
        return {_descriptor.bDeviceClass, _descriptor.bDeviceSubClass, _descriptor.bDeviceProtocol};
    }
    int configuration_count() const override { return _descriptor.bNumConfigurations; }

    // `index` is the zero-based position of a configuration, below configuration_count(), not the
    // configuration value stored in the descriptor. The device need not be opened for this; a
    // failed read throws UsbError.
    std::vector<UsbClassTriple> interface_classes(int index) const override {
        libusb_config_descriptor* config = nullptr;
        const int rc = libusb_get_config_descriptor(_device, static_cast<uint8_t>(index), &config);
        if (rc != LIBUSB_SUCCESS) fail("libusb_get_config_descriptor", rc);
        std::vector<UsbClassTriple> out;
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& iface = config->interface[i];
            // Each alternate setting adds its own entry, so an interface with two settings appears
            // twice and the size of the result is not the number of interfaces.
            for (int a = 0; a < iface.num_altsetting; ++a) {
                const libusb_interface_descriptor& alt = iface.altsetting[a];
                out.push_back({alt.bInterfaceClass, alt.bInterfaceSubClass, alt.bInterfaceProtocol});
            }
        }
        libusb_free_config_descriptor(config);
        return out;
    }

    std::optional<int> bus_number() const override { return libusb_get_bus_number(_device); }

    std::optional<std::vector<int>> port_numbers() const override {
        uint8_t ports[16];  // USB allows at most 7 tiers
        const int n = libusb_get_port_numbers(_device, ports, sizeof ports);
        // Zero ports is a valid answer, as for a root hub, and gives an empty list; only a libusb
        // error code gives nullopt.
        if (n < 0) return std::nullopt;
        return std::vector<int>(ports, ports + n);
    }

    // A probe for access rights: the handle is closed at once and nothing is claimed. Denied
    // access is told apart from the other failures because it concerns permissions, not the state
    // of the device.
    UsbOpenResult try_open() override {
        libusb_device_handle* handle = nullptr;
        const int rc = libusb_open(_device, &handle);
        if (rc == LIBUSB_SUCCESS) {
            libusb_close(handle);
            return UsbOpenResult::Opened;
        }
        return rc == LIBUSB_ERROR_ACCESS ? UsbOpenResult::AccessDenied : UsbOpenResult::OtherError;
    }

private:
    libusb_device* _device;
    libusb_device_descriptor _descriptor;
};

// `_owned` decides whether the destructor closes the context. A borrowed context must outlive this
// object, which keeps only the raw pointer.
class LibusbContext final : public UsbContext {
public:
    LibusbContext(libusb_context* context, bool owned) : _context(context), _owned(owned) {}
    ~LibusbContext() override {
        if (_owned) libusb_exit(_context);
    }
    LibusbContext(const LibusbContext&) = delete;
    LibusbContext& operator=(const LibusbContext&) = delete;

    std::vector<std::unique_ptr<UsbDevice>> devices() override {
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(_context, &list);
        if (count < 0) fail("libusb_get_device_list", static_cast<int>(count));
        std::vector<std::unique_ptr<UsbDevice>> out;
        try {
            for (ssize_t i = 0; i < count; ++i) {
                libusb_device_descriptor descriptor{};
                // A device whose descriptor cannot be read is left out, so the result can be
                // shorter than libusb's list.
                if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) continue;
                out.push_back(std::make_unique<LibusbDevice>(list[i], descriptor));
            }
        } catch (...) {
            // The 1 drops the reference the list holds on each device; those already wrapped live
            // on through their own. Creating a wrapper or growing the vector can throw, so this
            // path has to free the list too.
            libusb_free_device_list(list, 1);
            throw;
        }
        libusb_free_device_list(list, 1);
        return out;
    }

private:
    libusb_context* _context;
    bool _owned;
};

class LibusbBackend final : public UsbBackend {
public:
    std::string library_name() const override { return "libusb-1.0"; }
    bool available() const override { return true; }  // linked in
    void load_preferred_library() override {}
    // Each call initialises a separate context, which is closed when the returned object is
    // destroyed.
    std::unique_ptr<UsbContext> open_context() override {
        libusb_context* context = nullptr;
        const int rc = libusb_init(&context);
        if (rc != LIBUSB_SUCCESS) fail("libusb_init", rc);
        return std::make_unique<LibusbContext>(context, true);
    }
};

}  // namespace

UsbBackend& system_usb_backend() {
    static auto* backend = new LibusbBackend();  // never destroyed: late threads may use it
    return *backend;
}

std::unique_ptr<UsbContext> borrow_libusb_context(libusb_context* context) {
    return std::make_unique<LibusbContext>(context, false);
}

}  // namespace sensor::usb_radio_pool
