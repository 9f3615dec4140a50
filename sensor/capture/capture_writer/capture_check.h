#pragma once
// Whether a path holds a capture file, said the way a user can act on: for tools that
// refuse anything else before they read it.
#include <cstdint>
#include <optional>
#include <string>

namespace sensor::capture_writer {

// Absent when `path` starts like a capture: a regular file, readable, with a first
// record of a known type that is whole. Else what is wrong ("no such file", "a
// directory, not a capture file", "cannot be read: ...", "an empty file, not a capture",
// "not a capture file").
std::optional<std::string> capture_file_problem(const std::string& path);

// Where a capture stops being readable: the record (counted from 0) that is cut short or
// claims more than a record can hold, where it starts, and the file's size.
struct CaptureDamageAt {
    std::uint64_t record_index = 0;
    std::uint64_t byte_offset = 0;
    std::uint64_t bytes_total = 0;
};

// Absent when every record of `path` is whole (or the file cannot be read at all).
// Reads the records once, decoding nothing.
std::optional<CaptureDamageAt> capture_damage(const std::string& path);

}  // namespace sensor::capture_writer
