#pragma once
// The process environment is shared by every thread: the data-log switch writes it while a
// worker spawn may be copying it. Both go through here so they never overlap.
#include <string>
#include <string_view>
#include <vector>

namespace sensor {

// Names and values in UTF-8 (Windows keeps them in UTF-16).
void set_environment_variable(std::string_view name, std::string_view value);
// "NAME=value" entries, copied in one consistent view (on Windows also the hidden
// "=C:=C:\dir" ones, which a started process inherits with the rest).
std::vector<std::string> environment_snapshot();

}  // namespace sensor
