/*
 * Finds the home folder from the environment first, then from the system's own record of the user,
 * and settles for "."; an empty variable counts as unset.
 */
#include "sensor/base/platform_os/user_dirs.h"

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cwchar>
#include "sensor/base/platform_os/utf8_path.h"
#else
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace sensor {

#ifdef _WIN32
std::string user_home_dir() {
    // The wide environment: the narrow one is in the ANSI code page.
    if (const wchar_t* profile = ::_wgetenv(L"USERPROFILE"); profile && *profile) return utf8_from_wide(profile);
    // Starts null so that the free below is harmless when the lookup yields nothing.
    PWSTR known = nullptr;
    std::string out = ".";
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known)) && known && *known)
        out = utf8_from_wide(known);
    ::CoTaskMemFree(known);
    return out;
}
#else
std::string user_home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // The record is in static storage, so its path is copied out at once.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}
#endif

}  // namespace sensor
