#pragma once
#include <filesystem>
#include <string_view>

namespace sensor {

// Makes a fresh folder inside `parent` named `prefix` followed by an unpredictable suffix,
// atomically and readable by this user only, so that nobody else can plant a file or a link
// where the kit will write. Throws std::system_error when it cannot.
std::filesystem::path make_private_dir(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace sensor
