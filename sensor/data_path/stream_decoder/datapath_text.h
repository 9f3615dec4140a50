#pragma once
// How the data path names a kind in its messages and log lines.
#include <string>

#include "kelvana/signal_kind.h"

namespace sensor {

// "NTF_EEG", or the number for a value that is no member.
inline std::string signal_kind_text(SignalKind kind) {
    const auto name = signal_kind_name(kind);
    return name.empty() ? std::to_string(to_int(kind)) : std::string(name);
}

}  // namespace sensor
