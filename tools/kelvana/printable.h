#pragma once
#include <string>

namespace kelvana {

// Control characters of a text from the radio or a capture file (a name, an address) never
// reach the terminal: an escape sequence in a device name would rewrite the screen.
inline std::string printable(std::string text) {
    for (auto& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

}  // namespace kelvana
