/*
 * Names the platform, fixed at compile time for Windows, macOS and Linux and otherwise taken from
 * uname in lower case, so that "FreeBSD" becomes "freebsd".
 */
#include "sensor/dongle/usb_radio_pool/platform_id.h"

#include <cctype>

#if !defined(_WIN32)
#include <sys/utsname.h>
#endif

namespace sensor::usb_radio_pool {

std::string current_platform() {
#if defined(_WIN32)
    return "win32";
#elif defined(__APPLE__)
    return "darwin";
#elif defined(__linux__)
    return "linux";
#else
    utsname name{};
    if (::uname(&name) != 0) return "unknown";
    std::string id = name.sysname;
    // tolower is undefined for negative char values, hence the unsigned cast.
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
#endif
}

}  // namespace sensor::usb_radio_pool
