#include "sensor/base/utf8_text/utf8_text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sensor {
namespace {

struct Scan {
    std::size_t length;  // bytes of the character, or of the maximal ill-formed subpart
    bool valid;
};

// Well-formed sequences after the Unicode Standard's table of byte ranges.
Scan scan_one(const std::uint8_t* p, std::size_t n) {
    const std::uint8_t b = p[0];
    if (b < 0x80) return {1, true};
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (k >= n) return {k, false};
        const std::uint8_t c = p[k];
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) return {k, false};
    }
    return {need + 1, true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t i = 0;
    // ASCII eight bytes at a time: the texts checked on the data path (MACs, names) are.
    for (std::uint64_t word; i + sizeof word <= bytes.size(); i += sizeof word) {
        std::memcpy(&word, p + i, sizeof word);
        if (word & 0x8080808080808080u) break;
    }
    while (i < bytes.size()) {
        const Scan s = scan_one(p + i, bytes.size() - i);
        if (!s.valid) return false;
        i += s.length;
    }
    return true;
}

Utf8Character next_utf8_character(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const Scan s = scan_one(p, bytes.size());
    if (!s.valid) return {s.length, std::nullopt};
    // The lead byte keeps 7, 5, 4 or 3 bits; each continuation byte 6.
    static constexpr std::uint8_t kLeadMask[] = {0x7F, 0x1F, 0x0F, 0x07};
    char32_t code = p[0] & kLeadMask[s.length - 1];
    for (std::size_t k = 1; k < s.length; ++k) code = (code << 6) | (p[k] & 0x3F);
    return {s.length, code};
}

std::string utf8_replacing_invalid(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Scan s = scan_one(p + i, bytes.size() - i);
        if (s.valid)
            out.append(bytes.substr(i, s.length));
        else
            out.append(REPLACEMENT);
        i += s.length;
    }
    return out;
}

}  // namespace sensor
