/*
 * Converts raw bytes to code points and back, and trims or shortens text in between. Working on
 * code points lets a cut fall between characters, never inside a multi-byte sequence. The two
 * `trimmed` helpers chain the steps: decode, trim, optionally keep the tail, encode.
 */
#include "sensor/dongle/usb_radio_pool/text_codec.h"

#include "sensor/base/utf8_text/utf8_text.h"

namespace sensor::usb_radio_pool {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Zero-width characters such as U+200B and the byte order mark U+FEFF are not in the set, so
// trimming leaves them in place.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::u32string decode_utf8(std::string_view bytes) {
    // The loop below reads continuation bytes without a bounds check, so it depends on this call
    // returning well-formed UTF-8.
    const std::string valid = utf8_replacing_invalid(bytes);
    std::u32string out;
    out.reserve(valid.size());
    for (size_t i = 0; i < valid.size();) {
        const auto b = static_cast<unsigned char>(valid[i]);
        const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        // Each continuation byte adds six bits. E2 82 AC starts as 0x02, becomes 0x82, then
        // 0x20AC, the euro sign.
        for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        out.push_back(c);
        i += len;
    }
    return out;
}

std::u32string decode_utf16(std::string_view bytes, bool big_endian) {
    std::u32string out;
    const size_t units = bytes.size() / 2;
    auto unit = [&](size_t i) {
        const auto a = static_cast<unsigned char>(bytes[2 * i]);
        const auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
        return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
    };
    for (size_t i = 0; i < units; ++i) {
        const char16_t u = unit(i);
        // A high surrogate is joined only with a low one right after it. If that is missing, the
        // high one alone becomes U+FFFD and the next unit is decoded on its own.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const char16_t low = unit(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        out.push_back(u >= 0xD800 && u <= 0xDFFF ? REPLACEMENT : u);
    }
    if (bytes.size() % 2) out.push_back(REPLACEMENT);  // a truncated last unit
    return out;
}

// Expects valid code points, as the decoders here deliver, and does not check for surrogates.
// U+00E9 takes the two-byte branch and becomes C3 A9.
std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u32string trim_unicode(std::u32string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_unicode_space(text[begin])) ++begin;
    while (end > begin && is_unicode_space(text[end - 1])) --end;
    // For text that is all white space both indexes meet and the result is empty.
    return std::u32string(text.substr(begin, end - begin));
}

std::u32string last_chars(std::u32string_view text, size_t count) {
    // The size test keeps the unsigned subtraction from wrapping. With 10 characters and a count
    // of 4 the copy starts at index 6.
    return std::u32string(text.size() > count ? text.substr(text.size() - count) : text);
}

std::string trimmed_tail(std::string_view utf8_bytes, size_t count) {
    // Trimming comes before the cut so that trailing blank lines do not use up the count. The cut
    // can still leave white space at the front.
    return encode_utf8(last_chars(trim_unicode(decode_utf8(utf8_bytes)), count));
}

std::string trimmed(std::string_view utf8_bytes) { return encode_utf8(trim_unicode(decode_utf8(utf8_bytes))); }

}  // namespace sensor::usb_radio_pool
