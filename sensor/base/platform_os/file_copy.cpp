/*
 * Copies a file over another, through CopyFileW on Windows and std::filesystem elsewhere, with
 * failure thrown as filesystem_error on both.
 */
#include "sensor/base/platform_os/file_copy.h"

#ifdef _WIN32
#include <windows.h>

#include <system_error>
#endif

namespace sensor {

#ifdef _WIN32
void copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    // FALSE answers "fail if the target exists", so an existing file is overwritten.
    if (!::CopyFileW(from.c_str(), to.c_str(), FALSE))
        throw std::filesystem::filesystem_error(
            "cannot copy file", from, to, std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}
#else
void copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}
#endif

}  // namespace sensor
