#include "sensor/base/platform_os/private_dir.h"

#include <cerrno>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <random>

#include "sensor/base/platform_os/utf8_path.h"
#else
#include <stdlib.h>
#endif

namespace sensor {

#ifdef _WIN32
// The user's temporary folder is private to the user already; a name that cannot be guessed
// and a folder that must not exist yet keep others from preparing it.
std::filesystem::path make_private_dir(const std::filesystem::path& parent, std::string_view prefix) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(prefix);
        for (int i = 0; i < 12; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
        const std::filesystem::path candidate = parent / name;
        if (::CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS)
            throw std::system_error(static_cast<int>(error), std::system_category(), "cannot make " + utf8_from_path(candidate));
    }
    throw std::system_error(EEXIST, std::generic_category(), "cannot make a fresh folder in " + utf8_from_path(parent));
}
#else
std::filesystem::path make_private_dir(const std::filesystem::path& parent, std::string_view prefix) {
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "cannot make a folder in " + parent.string());
    return pattern;
}
#endif

}  // namespace sensor
