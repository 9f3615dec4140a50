#include "tools/kelvana/capture_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kelvana {

namespace fs = std::filesystem;

namespace {

constexpr int kVariants = 1000;

std::string variant(const std::string& file_name, int n) {
    if (n == 1) return file_name;
    const fs::path name(file_name);
    return name.stem().string() + "-" + std::to_string(n) + name.extension().string();
}

}  // namespace

std::string reserve_capture_path(const fs::path& dir, const std::string& file_name) {
    int error = EEXIST;
    for (int n = 1; n <= kVariants && error == EEXIST; ++n) {
        const auto path = dir / variant(file_name, n);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return path.string();
        }
        error = errno;
    }
    throw fs::filesystem_error("cannot make a capture file", dir / file_name, std::error_code(error, std::generic_category()));
}

bool keep_if_written(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return false;
    if (size > 0) return true;
    fs::remove(path, ec);
    return false;
}

}  // namespace kelvana
