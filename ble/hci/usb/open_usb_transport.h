#pragma once
// Opening a USB transport by its device name (see usb_device_selector.h) on the calling event loop.
#include <functional>
#include <memory>
#include <string>

#include "ble/hci/usb/usb_transport.h"

namespace ble::hci {

// Rewrites a device name before it is opened (older names to the port form); the identity
// unless one is installed. The dongle pool installs the kit's when the user-space backend
// is set up, which is before any dongle is opened.
using UsbSpecTranslator = std::function<std::string(const std::string& spec)>;
void set_usb_spec_translator(UsbSpecTranslator translator);

// Translates the device name, opens and claims the device and starts its transport. A
// translated name is logged at debug level, a failed open as a warning naming both; the error
// then reaches the caller unchanged. Must run on an event loop.
std::shared_ptr<UsbTransport> open_usb_transport(const std::string& spec);

}  // namespace ble::hci
