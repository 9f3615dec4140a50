/*
 * Converts between UTF-8 text and filesystem paths, through UTF-16 on Windows and without
 * re-encoding elsewhere. Each Windows conversion calls the system twice, first for the length and
 * then to fill a string of that size.
 */
#include "sensor/base/platform_os/utf8_path.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace sensor {

#ifdef _WIN32
std::wstring wide_from_utf8(std::string_view text) {
    // The system call treats a zero length as an error, so empty text is answered here.
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    // The explicit input length leaves the terminator out of n; a failed call gives 0 and so an
    // empty string.
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
    return out;
}

std::string utf8_from_wide(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(wide_from_utf8(text)); }
std::string utf8_from_path(const std::filesystem::path& path) { return utf8_from_wide(path.native()); }
#else
std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }
std::string utf8_from_path(const std::filesystem::path& path) { return path.string(); }
#endif

}  // namespace sensor
