#pragma once
// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF, no truncated
// sequence), for texts that come from devices and files.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sensor {

bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes`, replacing each maximal ill-formed subpart with one U+FFFD (the
// Unicode Standard's recommended practice); never fails.
std::string utf8_replacing_invalid(std::string_view bytes);

// The character `bytes` (not empty) starts with: its code point and length in bytes, or for a
// maximal ill-formed subpart no code point and the subpart's length.
struct Utf8Character {
    std::size_t length = 0;
    std::optional<char32_t> code;
};
Utf8Character next_utf8_character(std::string_view bytes);

}  // namespace sensor
