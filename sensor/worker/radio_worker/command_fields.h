#pragma once
// Reading command values. Commands come from another process: a value of the wrong type
// is refused with an error that names the key (the dispatch answers it), never read blindly.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sensor::command_fields {

using Json = nlohmann::ordered_json;

// The value under `key`, or null when missing.
inline const Json& raw(const Json& cmd, const char* key) {
    static const Json null_value;
    if (!cmd.is_object()) return null_value;
    const auto it = cmd.find(key);
    return it == cmd.end() ? null_value : *it;
}

[[noreturn]] inline void refuse(const char* key) { throw std::invalid_argument(std::string("bad value for ") + key); }

// Text under `key`; nullopt when missing or null.
inline std::optional<std::string> text(const Json& cmd, const char* key) {
    const Json& v = raw(cmd, key);
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) refuse(key);
    return v.get<std::string>();
}

inline bool flag(const Json& cmd, const char* key, bool fallback) {
    const Json& v = raw(cmd, key);
    if (v.is_null()) return fallback;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;  // taken by its truth
    refuse(key);
}

inline int integer(const Json& cmd, const char* key, int fallback) {
    const Json& v = raw(cmd, key);
    if (v.is_null()) return fallback;
    if (v.is_number_integer()) {
        const long long n = v.get<long long>();
        if (n < INT32_MIN || n > INT32_MAX) refuse(key);
        return static_cast<int>(n);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!(d >= INT32_MIN && d <= INT32_MAX)) refuse(key);
        return static_cast<int>(d);
    }
    refuse(key);
}

// The text form a value takes in a log line: null and missing as "None".
inline std::string log_text(const Json& v) {
    if (v.is_null()) return "None";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
}

}  // namespace sensor::command_fields
