/*
 * Renders doubles, text and bytes in Python's repr style and rounds doubles by their exact decimal
 * value. Float output starts from the shortest round-trip digits, which are then laid out again in
 * fixed or exponent form; the string and allocation-free variants share that one routine. The text
 * and byte forms share their quote rule and escape helpers. Rounding works on a decimal digit
 * string, so binary arithmetic adds no error before the tie is judged.
 */
#include "sensor/base/common_tools/pyfmt.h"
#include "sensor/base/common_tools/py_float.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace sensor {

// Writes no terminating zero; the caller must use the returned length. Negative zero keeps its
// sign and gives "-0.0".
std::size_t format_py_float(double value, char* out) {
    char* p = out;
    auto put = [&](std::string_view text) {
        std::memcpy(p, text.data(), text.size());
        p += text.size();
    };
    if (std::isnan(value)) {
        put("nan");
        return static_cast<std::size_t>(p - out);
    }
    if (std::isinf(value)) {
        put(value < 0 ? "-inf" : "inf");
        return static_cast<std::size_t>(p - out);
    }

    // Shortest round-trip digits in scientific form, e.g. "-1.25e-05".
    char sci[64];
    const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* end = res.ptr;
    const char* e_pos = static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(end - sci)));
    const bool negative = sci[0] == '-';
    char digits[32];
    std::size_t n = 0;
    // Collects the significant digits without the point: "-1.25e-05" leaves "125" with exponent
    // -5.
    for (const char* c = sci + (negative ? 1 : 0); c < e_pos; ++c)
        if (*c != '.') digits[n++] = *c;
    int exponent = 0;
    // from_chars accepts a minus but not a plus, so a plus is stepped over.
    std::from_chars(e_pos + (e_pos[1] == '+' ? 2 : 1), end, exponent);
    const std::string_view all(digits, n);

    if (negative) *p++ = '-';
    // Fixed form covers exponents -4 to 15: 0.0001 stays as it is, while 1e16 becomes "1e+16".
    if (exponent < -4 || exponent >= 16) {
        *p++ = digits[0];
        if (n > 1) {
            *p++ = '.';
            put(all.substr(1));
        }
        const int magnitude = std::abs(exponent);
        put(exponent < 0 ? "e-" : "e+");
        // The exponent has at least two digits, as in "1e-05".
        if (magnitude < 10) *p++ = '0';
        p = std::to_chars(p, p + 8, magnitude).ptr;
        return static_cast<std::size_t>(p - out);
    }
    const int point = exponent + 1;  // digits before the decimal point
    // For 0.0001 the point is -3, so three zeros go between "0." and the digit.
    if (point <= 0) {
        put("0.");
        for (int i = 0; i < -point; ++i) *p++ = '0';
        put(all);
    } else if (static_cast<std::size_t>(point) >= n) {
        // Digits run out before the point: 1500 has "15" and point 4, so two zeros and ".0"
        // follow.
        put(all);
        for (std::size_t i = n; i < static_cast<std::size_t>(point); ++i) *p++ = '0';
        put(".0");
    } else {
        // The point falls inside the digits: "125" with point 2 gives "12.5".
        put(all.substr(0, static_cast<std::size_t>(point)));
        *p++ = '.';
        put(all.substr(static_cast<std::size_t>(point)));
    }
    return static_cast<std::size_t>(p - out);
}

std::string py_float_repr(double value) {
    char buf[PY_FLOAT_MAX_CHARS];
    return std::string(buf, format_py_float(value, buf));
}

void append_py_float(std::string& out, double value) {
    char buf[PY_FLOAT_MAX_CHARS];
    out.append(buf, format_py_float(value, buf));
}

namespace {

// Appends nothing for a code above 0xFF; the callers here pass single bytes or code points up to
// 0xAD.
void append_escape(std::string& out, unsigned code) {
    static const char* hex = "0123456789abcdef";
    if (code <= 0xFF) {
        out += "\\x";
        out += hex[(code >> 4) & 0xF];
        out += hex[code & 0xF];
    }
}

// Length of the UTF-8 sequence starting at `i` with its code point, or 0 when invalid.
size_t decode_utf8(std::string_view s, size_t i, unsigned& code) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    // The mask drops the length bits of the lead byte. For C3 A9 it leaves 3, and the next byte's
    // six bits make that 0xE9.
    code = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 0x2) return 0;
        code = (code << 6) | (c & 0x3F);
    }
    return len;
}

// The escapes text and byte-string forms share: backslash, the quote, \n, \r, \t.
bool append_named_escape(std::string& out, unsigned code, char quote) {
    if (code == '\\' || code == static_cast<unsigned char>(quote)) {
        out += '\\';
        out += static_cast<char>(code);
    } else if (code == '\n') {
        out += "\\n";
    } else if (code == '\r') {
        out += "\\r";
    } else if (code == '\t') {
        out += "\\t";
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::string py_string_repr(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Double quotes are chosen only when the text has a single quote and no double one; with both
    // present, single quotes are used and escaped inside.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (size_t i = 0; i < text.size();) {
        unsigned code = 0;
        const size_t len = decode_utf8(text, i, code);
        if (len == 0) {  // not UTF-8: shown byte by byte
            append_escape(out, static_cast<unsigned char>(text[i]));
            // Advances one byte only, so decoding can resume at a valid sequence right after the
            // bad byte.
            ++i;
            continue;
        }
        const bool unprintable = code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0xA0) || code == 0xAD;
        // Comes before the unprintable test, which would otherwise turn a newline into \x0a
        // instead of \n.
        if (append_named_escape(out, code, quote)) {
            // done
        } else if (unprintable) {
            append_escape(out, code);
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    out += quote;
    return out;
}

std::string py_bytes_repr(const std::vector<uint8_t>& bytes) {
    const auto has = [&](uint8_t c) {
        for (uint8_t b : bytes)
            if (b == c) return true;
        return false;
    };
    const char quote = has('\'') && !has('"') ? '"' : '\'';
    std::string out = "b";
    out += quote;
    for (uint8_t b : bytes) {
        if (append_named_escape(out, b, quote)) {
            // done
        } else if (b < 0x20 || b >= 0x7F) {
            append_escape(out, b);
        } else {
            out += static_cast<char>(b);
        }
    }
    out += quote;
    return out;
}

// In the default rounding mode ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
double py_round(double value) { return std::nearbyint(value); }

double py_round(double value, int ndigits) {
    if (!std::isfinite(value) || value == 0.0) return value;
    // Every double has an exact decimal expansion with at most 1074 fractional digits.
    constexpr int kMaxFraction = 1074;
    if (ndigits >= kMaxFraction) return value;
    // Half of such a unit exceeds the largest double, so the result is zero; the product keeps the
    // value's sign.
    if (ndigits < -308) return 0.0 * value;

    // Room for a sign, up to 309 integer digits, the point and 1074 fractional digits.
    std::string buf(1500, '\0');
    const auto res =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, kMaxFraction);
    buf.resize(static_cast<size_t>(res.ptr - buf.data()));
    const bool negative = buf.front() == '-';
    std::string digits = buf.substr(negative ? 1 : 0);
    const size_t point = digits.find('.');
    digits.erase(point, 1);
    // Keep `keep` leading digits; pad the front so rounding at tens, hundreds... has room.
    const size_t pad = ndigits < 0 ? static_cast<size_t>(-ndigits) + 1 : 1;
    // The padding keeps at least one digit before the cut and leaves a leading zero to take a
    // carry.
    digits.insert(0, pad, '0');
    const size_t int_len = point + pad;
    // Index of the first dropped digit. For 1250 at -2, three zeros of padding make int_len 7 and
    // keep 5, so "00012" stays.
    const long keep_signed = static_cast<long>(int_len) + ndigits;
    const size_t keep = static_cast<size_t>(keep_signed);

    const char first_dropped = digits[keep];
    const bool rest_nonzero = digits.find_first_not_of('0', keep + 1) != std::string::npos;
    const bool last_odd = (digits[keep - 1] - '0') % 2 == 1;
    // Only an exact tie looks at the last kept digit: 1250 at -2 stays 1200, 1350 becomes 1400.
    // 2.675 at 2 is no tie, as its exact value lies just below, and gives 2.67.
    bool up = first_dropped > '5' || (first_dropped == '5' && (rest_nonzero || last_odd));
    digits.resize(keep);
    // Carries leftwards through nines: 9.96 at 1 keeps "099", which becomes "100" and reads as
    // 10.0.
    for (size_t i = keep; up && i-- > 0;) {
        if (digits[i] == '9') {
            digits[i] = '0';
        } else {
            ++digits[i];
            up = false;
        }
    }
    std::string text = negative ? "-" : "";
    text += digits;
    text += "e";
    // The exponent equals -ndigits and puts the point back; parsing "0267e-2" avoids the extra
    // error of dividing by a power of ten.
    text += std::to_string(-(static_cast<long>(keep) - static_cast<long>(int_len)));
    double rounded = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), rounded);
    return rounded;
}

}  // namespace sensor
