#pragma once
// Faults a simulated sensor can be told to commit.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "sensor/data_path/vorlix/protocol.h"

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

// One report of changed connection parameters, as a user-space stack raises it.
struct ConnectionReport {
    double interval_ms = 0;
    int latency = 0;
    int supervision_timeout_ms = 0;
    int mtu = -1;  // the link's MTU from now on; 0: not exchanged yet; below 0: unchanged
};

// Faults of the link itself: how connects, drops and disconnects go.
struct LinkFaults {
    bool connect_hangs = false;                  // a connect waits until release_held_connect()
    bool reconnect_hangs = false;                // the same for every connect after the sensor's first link
    std::chrono::milliseconds connect_delay{0};  // a connect completes this long (wall time) after it was asked
    // Every stream start's first package comes this much later (simulated time): one sensor's
    // first packets set apart from the others' by more than any machine's jitter.
    std::chrono::milliseconds start_delay{0};
    // The link stalls at every stream start for this long (simulated time) while the sensor goes
    // on: the data notifications made meanwhile wait in the sensor's buffers, the first
    // `start_stall_keep` of them (all when below 0), the rest dropped, and leave in a burst.
    std::chrono::milliseconds start_stall{0};
    int start_stall_keep = -1;
    // The sensor ends the link this long (wall time) after it came up; zero: inside the
    // connect, before the central could subscribe to anything.
    std::optional<std::chrono::milliseconds> drop_after_connect{};
    std::optional<int> drop_on_write{};          // the sensor ends the link at its Nth write of a connection (1 = first)
    // The sensor ends the link right after its Nth data notification (1 = first), counted from
    // its first link on: it drops once, after a set amount of streaming whatever the time.
    std::optional<int> drop_on_notification{};
    // The link goes down at the central right after the connect's first subscription,
    // without a disconnect callback; the sensor still holds it.
    bool silent_loss_after_connect = false;
    bool disconnect_hangs = false;               // the central's disconnect never completes (the radio link ends)
    // Set: the link offers connection-parameter reports and sends this one when a
    // listener subscribes.
    std::optional<ConnectionReport> parameter_report{};
};

}  // namespace ble::sim
