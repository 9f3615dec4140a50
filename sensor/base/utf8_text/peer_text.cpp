/*
 * Walks text one UTF-8 character at a time and replaces or escapes those that
 * is_control_character() picks out. Ill-formed bytes come back without a code point but with a
 * length of at least one, so both loops advance to the end.
 */
#include "sensor/base/utf8_text/peer_text.h"

#include <cstdio>

#include "sensor/base/utf8_text/utf8_text.h"

namespace sensor {

bool is_control_character(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

std::string replace_control_characters(std::string_view text, char replacement) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Character c = next_utf8_character(text.substr(i));
        // One replacement stands for the whole character: the three bytes of U+2028 become a
        // single char.
        if (c.code && !is_control_character(*c.code))
            out.append(text.substr(i, c.length));
        else
            out.push_back(replacement);
        i += c.length;
    }
    return out;
}

std::string escape_for_log(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Character c = next_utf8_character(text.substr(i));
        if (!c.code) {
            out.append(kReplacement);
        } else if (*c.code == '\\') {
            // Doubled so that a name containing the four characters \x1b cannot be mistaken for an
            // escaped ESC.
            out.append("\\\\");
        } else if (is_control_character(*c.code)) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, *c.code > 0xFF ? "\\u%04x" : "\\x%02x", static_cast<unsigned>(*c.code));
            out.append(escaped);
        } else {
            out.append(text.substr(i, c.length));
        }
        i += c.length;
    }
    return out;
}

}  // namespace sensor
