/*
 * Replaces invalid UTF-8 in a peer's text first, then walks the result octet by octet and escapes
 * what a log line must not carry.
 */
#include "sensor/dongle/rudiz_bumble/log_text.h"

#include <cstdio>

#include "sensor/base/utf8_text/utf8_text.h"

namespace sensor::rudiz_bumble {

std::string escape_for_log(std::string_view peer_text) {
    const std::string text = utf8_replacing_invalid(peer_text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // C1 controls (U+0080..U+009F) are two octets, C2 80..C2 9F.
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) {
            // The ++i consumes the C2 lead octet, so C2 85 comes out as the single escape \x85; a
            // newline gives \x0a.
            const unsigned code = c1 ? static_cast<unsigned char>(text[++i]) : c;
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", code);
            out += esc;
        } else if (c == '\\') {
            // Doubled so that a backslash sent by the peer cannot be mistaken for the start of an
            // escape.
            out += "\\\\";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace sensor::rudiz_bumble
