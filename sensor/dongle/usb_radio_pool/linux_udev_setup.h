#pragma once
// Linux: installs the udev rules that let the user's libusb open the dongles, with root
// rights obtained the way the environment allows (already root, sudo on the controlling
// terminal, a terminal window, pkexec, sudo as a last resort).
#include "sensor/dongle/usb_radio_pool/setup_host.h"

#include <string>
#include <utility>
#include <vector>

namespace sensor::usb_radio_pool {

inline constexpr const char* UDEV_SETUP_SCRIPT = "setup_dongle_udev.sh";
// Only the end of a long failure output is kept in the message.
inline constexpr size_t SETUP_OUTPUT_TAIL_CHARS = 1000;

// (true, "") or (false, message).
std::pair<bool, std::string> _setup_dongle_linux(const SetupHost& host);
std::pair<bool, std::string> _run_linux_setup(const SetupHost& host, const std::vector<std::string>& cmd);

}  // namespace sensor::usb_radio_pool
