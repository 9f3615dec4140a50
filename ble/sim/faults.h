#pragma once
// Faults a simulated sensor can be told to commit.
#include <chrono>
#include <cstdint>
#include <optional>

#include "sensor/vorlix/protocol.h"

namespace ble::sim {

// One-shot fault for the next package (of `kind`, or of any kind when unset).
enum class PackageAction {
    Drop,           // the package is lost (its index is used up)
    Duplicate,      // sent twice
    SwapWithNext,   // held back and sent after the next package of its kind
    Corrupt,        // last byte flipped: the checksum of a framed package, a sample byte of a plain one
    Truncate,       // `arg` bytes cut off the end before framing (a short package)
    IndexJump,      // the index jumps forward by `arg` from this package on
};

struct PackageFault {
    PackageAction action = PackageAction::Drop;
    std::optional<uint8_t> kind;
    int arg = 0;
};

// Faults drawn per package with a fixed seed, so a run repeats exactly.
struct RandomFaults {
    double loss = 0;
    double duplicate = 0;
    double reorder = 0;
    double corrupt = 0;
    uint32_t seed = 1;
};

// How the sensor answers one command.
struct CommandFault {
    std::chrono::nanoseconds delay{0};            // in simulation time
    std::optional<sensor::vorlix::ResponseCode> code;  // answer with this code instead
    bool no_response = false;
};

}  // namespace ble::sim
