#pragma once
// Coercions the configuration encoder applies to loosely typed map values.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace sensor::capture_writer::config_values {

using Json = nlohmann::ordered_json;

// Missing (nullptr), null, false, zero, and empty text, list or map count as false.
bool truthy(const Json* v);

// An integer with a saturated magnitude: values beyond 64 bits keep their sign and
// still clamp correctly, they never wrap.
struct WideInt {
    bool negative = false;
    std::uint64_t magnitude = 0;
    bool beyond_64_bits = false;
};

// Integers as they are, booleans 1/0, floats cut toward zero, decimal texts (sign and
// surrounding blanks allowed); anything else (null, NaN, infinities, other texts,
// lists, maps) is absent.
std::optional<WideInt> to_int(const Json* v);

// to_int clamped to [lo, hi] (0 when the conversion fails), returned as the two's
// complement bit pattern of the result, ready to store in a field of any width.
std::uint64_t clamp_int(const Json* v, std::int64_t lo, std::uint64_t hi);

// Floats as they are (NaN and infinities too), integers, booleans, numeric texts;
// throws std::invalid_argument naming `key` for anything else, null included.
double to_double(const Json* v, const char* key);

// The value's text: texts as they are, integers as decimal digits, others as JSON.
std::string text_form(const Json& v);

// At most size - 1 bytes of the value's UTF-8 text, cut at a character boundary; null
// or missing gives empty. Throws std::invalid_argument when the text is not valid UTF-8.
std::string pack_cstr(const Json* v, std::size_t size);

}  // namespace sensor::capture_writer::config_values
