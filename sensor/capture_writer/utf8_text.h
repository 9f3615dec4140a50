#pragma once
// UTF-8 checks for the configuration record's fixed-width text fields.
#include <string>
#include <string_view>

namespace sensor::capture_writer {

bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes`, replacing each maximal ill-formed subpart with one U+FFFD (the
// Unicode Standard's recommended practice); never fails.
std::string utf8_replacing_invalid(std::string_view bytes);

}  // namespace sensor::capture_writer
