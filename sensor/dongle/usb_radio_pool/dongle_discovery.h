#pragma once
// Finds the USB Bluetooth controllers the user-space host can drive and names each by
// its slot (dongle_slot_name.h). A device counts when it is not excluded, announces the
// Bluetooth HCI class or is a known model, and can be opened (a driver test as well:
// a controller without WinUSB on Windows, or without udev permission on Linux, is not
// counted). Never throws: every failure gives the empty result.
#include "sensor/dongle/usb_radio_pool/usb_device_source.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sensor::usb_radio_pool {

struct DongleDetection {
    std::vector<std::string> specs;                  // slot order
    std::map<std::string, std::string> topo_map;     // spec -> topology form
    // True when the enumeration itself failed: the empty lists then mean "unknown", not
    // "no dongle". The plain list forms below still answer empty.
    bool failed = false;
};

// With the system's libusb and the running platform. A given context is used as it is
// and left open; without one a context of the call's own is made and closed.
std::vector<std::string> detect_usb_dongle_specs(UsbContext* context = nullptr);
DongleDetection detect_usb_dongle_specs_with_topology(UsbContext* context = nullptr);

// The same with the USB library and the platform identifier given.
DongleDetection detect_dongles(UsbBackend& usb, std::string_view platform, UsbContext* context = nullptr);

// Makes the USB layer prefer a libusb the kit ships itself (the kit ships none, so the
// system's is used); never fails. Translation, presence test and hot-plug call it too.
void _load_libusb();

// The class test: the device's triple, or (device class 0 only) any alternate setting's.
bool _device_is_bluetooth_hci(const UsbDevice& device);
// The trial open, read by the platform's rules (macOS does not open at all; on Windows
// access denied means held by someone, so usable; elsewhere it means no permission).
bool _device_usable(UsbDevice& device, std::string_view platform);

}  // namespace sensor::usb_radio_pool
