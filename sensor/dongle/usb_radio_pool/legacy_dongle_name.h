#pragma once
// Older USB transport specs name the index-th attached device of one model
// ("10d7:b012#1", optionally with the forcing "!"). The transport would count that index
// in libusb's raw enumeration order, which differs from the kit's slot order (macOS
// can list bus 2 before bus 1), so such a spec is rewritten to the port form of the
// device the kit means ("1-3", "1-3!"). Anything else, and any spec that cannot be
// resolved, comes back unchanged. Never throws, logs nothing.
#include "sensor/dongle/usb_radio_pool/usb_device_source.h"

#include <string>
#include <string_view>

namespace sensor::usb_radio_pool {

// `spec` is the transport spec without its "usb:" scheme.
std::string _translate_usb_spec_to_topology(std::string_view spec);
std::string translate_usb_spec(UsbBackend& usb, std::string_view spec);

}  // namespace sensor::usb_radio_pool
