#pragma once
// Request identifiers: random version 4 UUIDs in canonical text form
// (36 characters, lower-case hexadecimal, groups 8-4-4-4-12).
#include <string>

namespace sensor {

// Safe to call from any thread; each thread draws from its own generator, seeded once
// from std::random_device.
std::string new_cmd_id();

}  // namespace sensor
