/*
 * Converts signal kinds from numbers, throwing on one that matches no kind, and to text.
 */
#include "kelvana/signal_kind.h"

#include <stdexcept>

namespace sensor {

SignalKind to_signal_kind(long long value) {
    if (auto kind = signal_kind_from_int(value)) return *kind;
    throw std::invalid_argument(std::to_string(value) + " is not a valid SignalKind");
}

std::string to_string(SignalKind kind) {
    const auto name = signal_kind_name(kind);
    // A kind without a name shows its number, as in "SignalKind.200".
    return "SignalKind." + (name.empty() ? std::to_string(to_int(kind)) : std::string(name));
}

}  // namespace sensor
