#pragma once
#include <filesystem>

namespace sensor {

// Copies `from` over `to`, replacing a file that is there. Throws std::filesystem::filesystem_error.
// (On Windows this toolchain's std::filesystem::copy_file refuses to replace an existing file
// whatever its options say.)
void copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace sensor
