#pragma once
// The kit's text is UTF-8, paths included. Linux takes those bytes as they are; Windows names
// files in UTF-16, and the standard library there reads a narrow path in the ANSI code page,
// so a name with non-ASCII characters passes through these two rather than path(std::string)
// and path::string().
#include <filesystem>
#include <string>
#include <string_view>

namespace sensor {

std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_from_path(const std::filesystem::path& path);

#ifdef _WIN32
// UTF-8 to and from Windows' UTF-16; an invalid sequence becomes U+FFFD.
std::wstring wide_from_utf8(std::string_view text);
std::string utf8_from_wide(std::wstring_view text);
#endif

}  // namespace sensor
