/*
 * Passes capture naming and the search for continuation files on to the kit, and clears away a
 * reserved file that stayed empty.
 */
#include "tools/kelvana/capture_name.h"

#include <system_error>

#include "sensor/base/platform_os/utf8_path.h"
#include "sensor/base/trace_log/file_naming.h"

namespace kelvana {

namespace fs = std::filesystem;

std::string reserve_capture_path(const std::string& dir, const std::string& file_name) {
    return sensor::reserve_capture_path(dir, file_name);
}

bool keep_if_written(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(sensor::path_from_utf8(path), ec);
    // A file that is missing or cannot be read counts as no capture, and nothing is removed.
    if (ec) return false;
    if (size > 0) return true;
    fs::remove(sensor::path_from_utf8(path), ec);
    return false;
}

std::vector<std::string> capture_continuations(const std::string& path) { return sensor::capture_continuations(path); }

}  // namespace kelvana
