#pragma once
// Strict UTF-8 check for the batch texts: no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncated sequence.
#include <string_view>

namespace sensor {

bool is_valid_utf8(std::string_view text);

}  // namespace sensor
