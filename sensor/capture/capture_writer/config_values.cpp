/*
 * Turns loosely typed JSON values into booleans, integers, doubles and bounded text. Integers pass
 * through WideInt, a sign with a 64-bit magnitude, so that values of the signed and unsigned
 * ranges, and beyond them, can be compared with a field's limits before they become a bit pattern.
 * Numeric texts lose surrounding blanks and one sign before their digits are parsed. Bad input
 * ends differently by method: to_int returns nothing, clamp_int goes on with zero, and to_double
 * and pack_cstr throw.
 */
#include "sensor/capture/capture_writer/config_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sensor/base/utf8_text/utf8_text.h"

namespace sensor::capture_writer::config_values {
namespace {

std::string_view trim_blanks(std::string_view s) {
    constexpr std::string_view BLANKS = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(BLANKS) - first + 1);
}

std::optional<WideInt> parse_int_text(std::string_view s) {
    s = trim_blanks(s);
    WideInt out;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        out.negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Catches blank text and a lone sign, which would otherwise pass the loop as zero.
    if (s.empty()) return std::nullopt;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = std::uint64_t(c - '0');
        // Digits no longer add up after an overflow, but the check above still runs, so a very
        // long number ending in a letter is refused, not saturated.
        if (out.beyond_64_bits) continue;
        // Tests magnitude * 10 + digit without computing it. The maximum is 18446744073709551615:
        // a magnitude of 1844674407370955161 may take a 5, but not a 6, for which the limit drops
        // to 1844674407370955160.
        if (out.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            out.beyond_64_bits = true;
        else
            out.magnitude = out.magnitude * 10 + digit;
    }
    return out;
}

std::optional<WideInt> from_double(double d) {
    if (!std::isfinite(d)) return std::nullopt;
    WideInt out;
    out.negative = d < 0;
    const double mag = std::trunc(std::fabs(d));
    // Converting a double of 2^64 or more to uint64_t is undefined, so the size is tested before
    // the cast.
    if (mag >= 18446744073709551616.0)  // 2^64
        out.beyond_64_bits = true;
    else
        out.magnitude = std::uint64_t(mag);
    return out;
}

// Which side of the double range a well-formed decimal text outside it lies on: true
// when its magnitude is too large, false when it is too small. The text's value is
// 0.d1d2... x 10^e with d1 its first significant digit; it is at least 1 exactly when
// e > 0, and no out-of-range value lies between the two sides.
bool beyond_largest(std::string_view s) {
    // Counts digits before the point from the first significant one, or, negatively, the zeros
    // right after the point. "12e400" gives 2 + 400 = 402, too large; "0.001e-400" gives -2 - 400
    // = -402, too small.
    std::int64_t e = 0;
    bool significant = false, after_point = false;
    std::size_t i = 0;
    for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
        if (s[i] == '.') {
            after_point = true;
        } else if (!significant && s[i] == '0') {
            if (after_point) --e;
        } else {
            significant = true;
            if (!after_point) ++e;
        }
    }
    std::int64_t exponent = 0;
    bool negative = false;
    if (i < s.size()) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        // The cap keeps an exponent of many digits from overflowing the integer.
        for (; i < s.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
    }
    return e + (negative ? -exponent : exponent) > 0;
}

std::optional<double> parse_double_text(std::string_view s) {
    s = trim_blanks(s);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // from_chars takes a minus of its own, so a second sign, as in "--5", has to be refused here.
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
    double d = 0;
    // Also accepts "inf" and "nan", so these texts yield an infinity or a NaN.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc{} && ec != std::errc::result_out_of_range) return std::nullopt;
    // The end is set for out-of-range numbers too, so "1e999x" is still refused.
    if (end != s.data() + s.size()) return std::nullopt;
    // Outside the double range, as in the usual text conversion: too large is an
    // infinity, too small a zero (of the text's sign).
    if (ec == std::errc::result_out_of_range)
        d = beyond_largest(s) ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -d : d;
}

}  // namespace

bool truthy(const Json* v) {
    if (!v) return false;
    switch (v->type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return v->get<bool>();
        case Json::value_t::number_integer: return v->get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return v->get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return v->get<double>() != 0.0;  // NaN counts as true
        // Only the length counts: the texts "0" and "false" are true.
        case Json::value_t::string: return !v->get_ref<const std::string&>().empty();
        case Json::value_t::binary: return !v->get_binary().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !v->empty();
        default: return false;
    }
}

std::optional<WideInt> to_int(const Json* v) {
    if (!v) return std::nullopt;
    switch (v->type()) {
        case Json::value_t::boolean: return WideInt{false, v->get<bool>() ? 1u : 0u, false};
        case Json::value_t::number_unsigned: return WideInt{false, v->get<std::uint64_t>(), false};
        case Json::value_t::number_integer: {
            const auto i = v->get<std::int64_t>();
            // Negated as unsigned because the smallest int64_t has no positive counterpart; it
            // gives the magnitude 2^63.
            return WideInt{i < 0, i < 0 ? 0 - std::uint64_t(i) : std::uint64_t(i), false};
        }
        case Json::value_t::number_float: return from_double(v->get<double>());
        case Json::value_t::string: return parse_int_text(v->get_ref<const std::string&>());
        default: return std::nullopt;
    }
}

// Expects lo <= hi. With lo = -128 and hi = 127, the value -300 has magnitude 300 > 128 and gives
// the bits of -128, whose low byte is 0x80. A failed conversion is clamped like any zero: with lo
// = 1 it gives 1.
std::uint64_t clamp_int(const Json* v, std::int64_t lo, std::uint64_t hi) {
    const WideInt w = to_int(v).value_or(WideInt{});
    // With beyond_64_bits set the magnitude is not the value's and may be 0, so the flag is
    // consulted before each use of it.
    const bool is_zero = w.magnitude == 0 && !w.beyond_64_bits;
    // "-0" and -0.5 arrive with the negative flag and magnitude 0; they count as plain zero.
    const bool negative = w.negative && !is_zero;
    bool below_lo;
    if (lo < 0) {
        const std::uint64_t lo_mag = 0 - std::uint64_t(lo);
        below_lo = negative && (w.beyond_64_bits || w.magnitude > lo_mag);
    } else {
        below_lo = negative || (!w.beyond_64_bits && w.magnitude < std::uint64_t(lo));
    }
    if (below_lo) return std::uint64_t(lo);
    if (!negative && (w.beyond_64_bits || w.magnitude > hi)) return hi;
    // Unsigned subtraction wraps to two's complement: magnitude 5 becomes the bits of -5.
    return negative ? 0 - w.magnitude : w.magnitude;
}

double to_double(const Json* v, const char* key) {
    if (v) {
        switch (v->type()) {
            case Json::value_t::number_float: return v->get<double>();
            // Integers beyond 2^53 may be rounded to the nearest double.
            case Json::value_t::number_integer: return double(v->get<std::int64_t>());
            case Json::value_t::number_unsigned: return double(v->get<std::uint64_t>());
            case Json::value_t::boolean: return v->get<bool>() ? 1.0 : 0.0;
            case Json::value_t::string:
                if (auto d = parse_double_text(v->get_ref<const std::string&>())) return *d;
                break;
            default: break;
        }
    }
    // The replace handler keeps dump from throwing its own exception on text that is not valid
    // UTF-8.
    throw std::invalid_argument(std::string(key) + " is not a number: " +
                                (v ? v->dump(-1, ' ', false, Json::error_handler_t::replace) : "missing"));
}

std::string text_form(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string: return v.get<std::string>();
        case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
        default: return v.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

// The longest prefix of valid UTF-8 `text` within `max_bytes` that ends on a character
// boundary, so a cut never leaves half a character in a file.
std::size_t utf8_cut(std::string_view text, std::size_t max_bytes) {
    // This return also keeps text[cut] below within the text.
    if (text.size() <= max_bytes) return text.size();
    // text[cut] is the first byte to be dropped. For "abé", four bytes, and a limit of 3, it is
    // the second byte of "é"; stepping back to 2 leaves "ab".
    std::size_t cut = max_bytes;
    // Back over continuation bytes (10xxxxxx) to the start of the character the cut splits.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

std::string pack_cstr(const Json* v, std::size_t size) {
    // Size 0 must leave here, or size - 1 below would wrap to a huge limit.
    if (!v || v->is_null() || size == 0) return {};
    std::string text = text_form(*v);
    // Checked before the cut, which relies on valid UTF-8 to find where a character starts.
    if (!is_valid_utf8(text)) throw std::invalid_argument("text is not valid UTF-8");
    if (text.size() > size - 1) text.resize(utf8_cut(text, size - 1));
    return text;
}

}  // namespace sensor::capture_writer::config_values
