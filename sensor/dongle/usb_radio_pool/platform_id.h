#pragma once
// The platform identifier the dongle code branches on: "win32", "darwin", "linux", or
// the lower-case system name elsewhere (it is shown as it reads in messages).
#include <string>
#include <string_view>

namespace sensor::usb_radio_pool {

std::string current_platform();

inline bool is_windows_platform(std::string_view p) { return p.starts_with("win"); }
inline bool is_macos_platform(std::string_view p) { return p == "darwin"; }
inline bool is_linux_platform(std::string_view p) { return p.starts_with("linux"); }

}  // namespace sensor::usb_radio_pool
