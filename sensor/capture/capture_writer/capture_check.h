#pragma once
// Whether a path holds a capture file, said the way a user can act on: for tools that
// refuse anything else before they read it.
#include <optional>
#include <string>

namespace sensor::capture_writer {

// Absent when `path` starts like a capture: a regular file, readable, empty or with a
// first record of a known type that is whole. Else what is wrong ("no such file",
// "a directory, not a capture file", "cannot be read: ...", "not a capture file").
std::optional<std::string> capture_file_problem(const std::string& path);

}  // namespace sensor::capture_writer
