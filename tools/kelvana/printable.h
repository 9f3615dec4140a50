#pragma once
#include <string>

#include "sensor/base/utf8_text/peer_text.h"

namespace kelvana {

// Control characters of a text from the radio or a capture file (a name, an address) never
// reach the terminal: an escape sequence in a device name would rewrite the screen.
inline std::string printable(const std::string& text) { return sensor::replace_control_characters(text, '?'); }

}  // namespace kelvana
