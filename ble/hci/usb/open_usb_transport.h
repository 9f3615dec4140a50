#pragma once
// Opening a USB transport by spec (see usb_spec.h) on the calling event loop.
#include <functional>
#include <memory>
#include <string>

#include "ble/hci/usb/usb_transport.h"

namespace ble::hci {

// Rewrites a spec before it is opened (legacy specs to the port form); the identity
// unless one is installed.
using UsbSpecTranslator = std::function<std::string(const std::string& spec)>;
void set_usb_spec_translator(UsbSpecTranslator translator);

// Translates the spec, opens and claims the device and starts its transport. A translated
// spec is logged at debug level, a failed open as a warning naming both specs; the error
// then reaches the caller unchanged. Must run on an event loop.
std::shared_ptr<UsbTransport> open_usb_transport(const std::string& spec);

}  // namespace ble::hci
