// shell32's administrator test (Windows only).
#include "sensor/dongle/usb_radio_pool/windows_script_runner.h"

#include <windows.h>

namespace sensor::usb_radio_pool {

bool _is_windows_admin() {
    HMODULE shell32 = ::LoadLibraryW(L"shell32.dll");
    if (!shell32) return false;
    using IsUserAnAdminFn = BOOL(WINAPI*)();
    // Through void(*)(), the one cast between function types the compiler takes as deliberate.
    auto fn = reinterpret_cast<IsUserAnAdminFn>(
        reinterpret_cast<void (*)()>(::GetProcAddress(shell32, "IsUserAnAdmin")));
    const bool admin = fn && fn() != FALSE;
    ::FreeLibrary(shell32);
    return admin;
}

}  // namespace sensor::usb_radio_pool
