#pragma once
// py_float_repr's text (pyfmt.h) without allocating, for code that prints many floats.
#include <cstddef>
#include <string>

namespace sensor {

// Writes the text to `out`, which holds at least PY_FLOAT_MAX_CHARS characters, and
// returns its length.
inline constexpr std::size_t PY_FLOAT_MAX_CHARS = 48;
std::size_t format_py_float(double value, char* out);
// Appends the text to `out`.
void append_py_float(std::string& out, double value);

}  // namespace sensor
