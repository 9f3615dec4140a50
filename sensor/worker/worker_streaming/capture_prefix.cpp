#ifdef _WIN32
#include <windows.h>
#else
#include <clocale>
#include <cwctype>
#include <locale.h>
#endif

#include "sensor/worker/worker_streaming/streaming_core.h"

namespace sensor {
namespace {

#ifdef _WIN32
// Windows classifies UTF-16 units by Unicode's own tables, whatever the locale; a code point
// beyond the first plane (two units) is not classified, so it is replaced.
bool letter_or_digit(char32_t cp) {
    if (cp > 0xFFFF) return false;
    const wchar_t unit = static_cast<wchar_t>(cp);
    WORD type = 0;
    return ::GetStringTypeW(CT_CTYPE1, &unit, 1, &type) && (type & (C1_ALPHA | C1_DIGIT)) != 0;
}
#else
// A UTF-8 classification locale, made once; null where the system has none (then only
// ASCII letters and digits are kept).
locale_t utf8_ctype() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

bool letter_or_digit(char32_t cp) {
    const locale_t loc = utf8_ctype();
    return loc && iswalnum_l(static_cast<wint_t>(cp), loc);
}
#endif

// Decodes one UTF-8 sequence at `i`; an invalid byte is one code point of its own (never kept).
char32_t next_code_point(std::string_view s, size_t& i, bool& valid) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
    valid = extra >= 0 && i + extra < s.size();
    char32_t cp = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
    for (int k = 1; valid && k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) valid = false;
        else cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += valid ? extra + 1 : 1;
    return cp;
}

bool kept(char32_t cp) {
    if (cp == '-' || cp == '_' || cp == '(' || cp == ')') return true;
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    return letter_or_digit(cp);
}
}  // namespace

std::string capture_file_prefix(std::string_view device_name) {
    std::string out;
    for (size_t i = 0; i < device_name.size();) {
        const size_t start = i;
        bool valid = false;
        const char32_t cp = next_code_point(device_name, i, valid);
        if (valid && kept(cp)) out.append(device_name.substr(start, i - start));
        else out.push_back('_');
    }
    return out;
}

}  // namespace sensor
