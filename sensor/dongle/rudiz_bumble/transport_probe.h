#pragma once
// Whether a dongle spec names a transport the kit could open now, asked before anything
// relies on it (the tool's `radio`). Nothing is kept open.
#include <optional>
#include <string>

namespace sensor::rudiz_bumble {

// Why `spec` cannot serve as a dongle: a scheme other than usb, unix or serial; a USB
// device name of none of the forms; a unix socket nobody listens on; a serial device that
// cannot be opened. Absent when it can, as far as can be told without taking the dongle
// (a USB device is only checked for its form: opening it would claim it).
std::optional<std::string> transport_problem(const std::string& spec);

}  // namespace sensor::rudiz_bumble
