#pragma once
// The libusb leaf of the USB interfaces.
#include "sensor/dongle/usb_radio_pool/usb_device_source.h"

#include <memory>

struct libusb_context;

namespace sensor::usb_radio_pool {

// A view of a context its caller owns (the hot-plug monitor's): used as it is and
// never closed here.
std::unique_ptr<UsbContext> borrow_libusb_context(libusb_context* context);

}  // namespace sensor::usb_radio_pool
