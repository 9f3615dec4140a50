#pragma once
// Windows: makes plugged dongles usable and reports how many are. A dongle can be bound
// to another driver than WinUSB (libusb lists it but cannot open it) or be disabled or
// faulty in Plug and Play (libusb does not see it at all), so the flow compares the
// libusb count with the Plug and Play count, recovers faulty devices, rebinds drivers,
// and names the dongles still unusable on a second line of the "OK" answer.
#include "sensor/dongle/usb_radio_pool/setup_host.h"

#include <string>
#include <utility>

namespace sensor::usb_radio_pool {

inline constexpr const char* WINUSB_SETUP_SCRIPT = "setup_dongle_winusb.ps1";

std::string _check_setup_dongle_windows(const SetupHost& host);
// (true, "") or (false, message).
std::pair<bool, std::string> _recover_dongle_status_windows(const SetupHost& host);
std::pair<bool, std::string> _setup_dongle_windows(const SetupHost& host);

}  // namespace sensor::usb_radio_pool
