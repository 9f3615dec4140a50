#pragma once
// The application's question "can the user-space host use a USB dongle here, and if not,
// can it be made usable?", answered "OK: <n>" or "Error: <reason>". Detection comes
// before any repair, so a machine with a usable dongle never sees an elevation prompt.
// Runs on the caller's thread and blocks through any prompt or terminal window.
#include "sensor/dongle/usb_radio_pool/setup_host.h"

#include <string>

namespace sensor::usb_radio_pool {

std::string check_setup_dongle();
std::string check_setup_dongle(const SetupHost& host);

// True when any attached device is of a known dongle model; devices are not opened.
bool _known_dongle_plugged(UsbBackend& usb);

// Makes common_tools' checkSetupDongle answer with check_setup_dongle(). Linking this
// module registers it too; calling it again is harmless.
void install_dongle_setup_check();

}  // namespace sensor::usb_radio_pool
