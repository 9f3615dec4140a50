/*
 * Answers whether a USB dongle is usable here and, where the platform allows, tries to make it so.
 * Windows goes to its own routine; elsewhere detection runs first and a usable dongle ends the
 * check. On Linux a plugged known model then leads to the udev setup and a second detection, while
 * macOS has no repair step. The check registers itself during static initialization.
 */
#include "sensor/dongle/usb_radio_pool/dongle_setup_check.h"

#include "sensor/base/common_tools/shared_flags.h"
#include "kelvana/trace_log.h"
#include "sensor/dongle/usb_radio_pool/dongle_discovery.h"
#include "sensor/dongle/usb_radio_pool/dongle_slot_name.h"
#include "sensor/dongle/usb_radio_pool/linux_udev_setup.h"
#include "sensor/dongle/usb_radio_pool/platform_id.h"
#include "sensor/dongle/usb_radio_pool/windows_dongle_setup.h"

namespace sensor::usb_radio_pool {
namespace {

std::string error_result(const std::string& message) {
    TraceLog::w(TAG, message);
    return "Error: " + message;
}

std::string known_ids_listing() {
    std::string out;
    for (const auto& [vid, pid] : KNOWN_DONGLE_IDS) out += (out.empty() ? "" : ", ") + usb_id_text(vid, pid);  // set: sorted
    return out;
}

// "OK: <n>" when detection finds usable dongles, else empty.
std::string ok_if_usable(const SetupHost& host) {
    const auto specs = detect_dongles(*host.usb, host.platform).specs;
    return specs.empty() ? std::string() : "OK: " + std::to_string(specs.size());
}

// The value is unused; initializing it is what runs the registration.
const bool registered_at_load = [] {
    install_dongle_setup_check();
    return true;
}();

}  // namespace

// Matches on ids alone, so a dongle that detection dropped for lack of permission still counts. An
// enumeration error is logged and reads as not plugged.
bool _known_dongle_plugged(UsbBackend& usb) {
    if (!usb.available()) return false;
    try {
        usb.load_preferred_library();
        auto context = usb.open_context();
        for (const auto& device : context->devices())
            if (KNOWN_DONGLE_IDS.contains(device->ids())) return true;
    } catch (const std::exception& e) {
        TraceLog::w(TAG, std::string("USB dongle presence check failed: ") + e.what());
    }
    return false;
}

std::string check_setup_dongle(const SetupHost& host) {
    if (is_windows_platform(host.platform)) return _check_setup_dongle_windows(host);
    if (auto ok = ok_if_usable(host); !ok.empty()) return ok;
    if (is_macos_platform(host.platform))
        return error_result(
            "no usable USB BLE dongle detected (macOS is driverless; check the dongle is plugged in and not claimed by "
            "macOS)");
    if (is_linux_platform(host.platform)) {
        // Keeps the setup from running when there is no known model to set up.
        if (!_known_dongle_plugged(*host.usb))
            return error_result("no known USB BLE dongle plugged in (" + known_ids_listing() + ")");
        auto [ok, message] = _setup_dongle_linux(host);
        if (!ok) return error_result(message);
        // Successful setup does not prove access, so detection has to find the dongle before the
        // answer is OK.
        if (auto usable = ok_if_usable(host); !usable.empty()) return usable;
        return error_result("udev rules installed but the dongle is still not accessible; replug the dongle and check again");
    }
    return error_result("check_setup_dongle not supported on " + host.platform);
}

std::string check_setup_dongle() { return check_setup_dongle(SetupHost::system()); }

void install_dongle_setup_check() {
    // The lambda selects the overload without arguments, so the host description is obtained anew
    // at each check.
    common_tools::register_dongle_setup_check([] { return check_setup_dongle(); });
}

}  // namespace sensor::usb_radio_pool
