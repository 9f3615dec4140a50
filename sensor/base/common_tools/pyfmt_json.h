#pragma once
// py_repr for the kit's dictionaries and lists held as JSON values: null as None,
// booleans as True/False, floats as py_float_repr, binary as a bytes literal b'...',
// objects in their own key order.
#include "sensor/base/common_tools/pyfmt.h"

#include <nlohmann/json.hpp>

#include <string>

namespace sensor {

namespace detail {
template <typename Json>
std::string py_json_repr(const Json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            return "None";
        case nlohmann::json::value_t::boolean:
            return py_repr(value.template get<bool>());
        case nlohmann::json::value_t::number_integer:
            return py_repr(value.template get<int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return py_repr(value.template get<uint64_t>());
        case nlohmann::json::value_t::number_float:
            return py_float_repr(value.template get<double>());
        case nlohmann::json::value_t::string:
            return py_string_repr(value.template get_ref<const std::string&>());
        case nlohmann::json::value_t::binary:
            return py_bytes_repr(value.get_binary());
        case nlohmann::json::value_t::array: {
            std::string out = "[";
            for (size_t i = 0; i < value.size(); ++i) {
                if (i) out += ", ";
                out += py_json_repr(value[i]);
            }
            return out + "]";
        }
        case nlohmann::json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += py_string_repr(it.key()) + ": " + py_json_repr(it.value());
            }
            return out + "}";
        }
    }
    return "None";
}
}  // namespace detail

inline std::string py_repr(const nlohmann::json& value) { return detail::py_json_repr(value); }
inline std::string py_repr(const nlohmann::ordered_json& value) { return detail::py_json_repr(value); }
// A JSON string stands for itself inside a text, like any other string.
inline std::string py_str(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : py_repr(value);
}
inline std::string py_str(const nlohmann::ordered_json& value) {
    return value.is_string() ? value.get<std::string>() : py_repr(value);
}

}  // namespace sensor
