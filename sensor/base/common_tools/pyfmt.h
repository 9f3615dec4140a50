#pragma once
// Values printed the way the kit's texts show them: True/False, None, floats as their
// shortest round-trip form ("25.0", "1e-05", "1.5e+16"), quoted strings, lists as
// ['a', 'b'], maps as {'A': 10}, tuples as (1, 2). py_repr gives that form; py_str is
// the same except that a string stands for itself.
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace sensor {

std::string py_float_repr(double value);
std::string py_string_repr(std::string_view text);  // UTF-8 in, quoted and escaped
std::string py_bytes_repr(const std::vector<uint8_t>& bytes);  // b'\x01a'

// Rounds half to even at `ndigits` decimal places (negative: tens, hundreds, ...),
// on the exact binary value, so py_round(2.675, 2) is 2.67.
double py_round(double value, int ndigits);
// Rounds half to even to a whole number: py_round(2.5) is 2.0, py_round(3.5) is 4.0.
double py_round(double value);

inline std::string py_repr(bool value) { return value ? "True" : "False"; }
inline std::string py_repr(std::nullopt_t) { return "None"; }
inline std::string py_repr(std::nullptr_t) { return "None"; }
inline std::string py_repr(std::string_view text) { return py_string_repr(text); }
inline std::string py_repr(const std::string& text) { return py_string_repr(text); }
inline std::string py_repr(const char* text) { return py_string_repr(text); }
inline std::string py_repr(double value) { return py_float_repr(value); }
inline std::string py_repr(float value) { return py_float_repr(static_cast<double>(value)); }
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string py_repr(T value) {
    return std::to_string(value);
}

template <typename T>
std::string py_repr(const std::optional<T>& value);
template <typename T>
std::string py_repr(const std::vector<T>& values);
template <typename K, typename V, typename C>
std::string py_repr(const std::map<K, V, C>& values);
template <typename K, typename V>
std::string py_repr(const std::vector<std::pair<K, V>>& items);  // an ordered map
template <typename... T>
std::string py_repr(const std::tuple<T...>& values);

template <typename T>
std::string py_repr(const std::optional<T>& value) {
    return value ? py_repr(*value) : std::string("None");
}

template <typename T>
std::string py_repr(const std::vector<T>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += py_repr(values[i]);
    }
    return out + "]";
}

namespace detail {
template <typename It>
std::string py_dict_repr(It first, It last) {
    std::string out = "{";
    for (auto it = first; it != last; ++it) {
        if (it != first) out += ", ";
        out += py_repr(it->first);
        out += ": ";
        out += py_repr(it->second);
    }
    return out + "}";
}
}  // namespace detail

template <typename K, typename V, typename C>
std::string py_repr(const std::map<K, V, C>& values) {
    return detail::py_dict_repr(values.begin(), values.end());
}

template <typename K, typename V>
std::string py_repr(const std::vector<std::pair<K, V>>& items) {
    return detail::py_dict_repr(items.begin(), items.end());
}

template <typename... T>
std::string py_repr(const std::tuple<T...>& values) {
    std::string out = "(";
    size_t index = 0;
    std::apply([&](const auto&... v) { ((out += (index++ ? ", " : "") + py_repr(v)), ...); }, values);
    if (sizeof...(T) == 1) out += ",";
    return out + ")";
}

// As the value appears inside a text: strings unquoted, everything else as py_repr.
inline std::string py_str(std::string_view text) { return std::string(text); }
inline std::string py_str(const std::string& text) { return text; }
inline std::string py_str(const char* text) { return text; }
template <typename T>
std::string py_str(const T& value) {
    return py_repr(value);
}

}  // namespace sensor
