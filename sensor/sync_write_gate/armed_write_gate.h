#pragma once
// The gate armed on one link's client for its next matching write: the device client
// arms it just before the write that starts or stops the stream, and the client's write
// path takes it off (before any waiting) when that write comes.
#include "sensor/sync_write_gate/sync_write_gate.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace sensor {

enum class GatedWriteKind { Write, StartNotify, StopNotify };

// What the armed gate waits for. A Write expectation names the command byte the write's
// data must begin with (the stream switch command of the family that starts streams by
// command); the notification switches need nothing more.
struct GateExpectation {
    GatedWriteKind kind = GatedWriteKind::Write;
    uint8_t command = 0;
};

// No expectation matches every write. Otherwise the kinds must agree, and a Write must
// carry data whose first byte is the expected command.
bool sync_gate_match(const std::optional<GateExpectation>& expect, GatedWriteKind kind,
                     std::span<const uint8_t> data = {});

class ArmedWriteGate {
public:
    // Arming again replaces what was armed.
    void arm(std::shared_ptr<SyncWriteGate> gate, std::optional<GateExpectation> expect = std::nullopt);
    bool armed() const;

    enum class Outcome { NotArmed, NoMatch, Matched };
    struct Taken {
        Outcome outcome = Outcome::NotArmed;
        std::shared_ptr<SyncWriteGate> gate;  // set when Matched
    };
    // Takes the armed gate off when this write matches it; a write that does not match
    // leaves it armed.
    Taken take_for(GatedWriteKind kind, std::span<const uint8_t> data = {});

private:
    mutable std::mutex _mutex;
    std::shared_ptr<SyncWriteGate> _gate;
    std::optional<GateExpectation> _expect;
};

}  // namespace sensor
