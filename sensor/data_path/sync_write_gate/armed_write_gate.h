#pragma once
// The gate armed on one link's client for its next matching write: the device client
// arms it just before the write that starts or stops the stream, and the client's write
// path takes it off (before any waiting) when that write comes.
#include "sensor/data_path/sync_write_gate/sync_write_gate.h"

#include <cstdint>
#include <functional>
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
    // Arming again replaces what was armed. `on_release` runs once the matching write has
    // passed the gate, right before it goes.
    void arm(std::shared_ptr<vorlix::WriteGate> gate, std::optional<GateExpectation> expect = std::nullopt,
             std::function<void()> on_release = {});
    bool armed() const;

    enum class Outcome { NotArmed, NoMatch, Matched };
    struct Taken {
        Outcome outcome = Outcome::NotArmed;
        std::shared_ptr<vorlix::WriteGate> gate;  // set when Matched
        std::function<void()> on_release;     // may be set when Matched
    };
    // Takes the armed gate off when this write matches it; a write that does not match
    // leaves it armed.
    Taken take_for(GatedWriteKind kind, std::span<const uint8_t> data = {});

private:
    mutable std::mutex _mutex;
    std::shared_ptr<vorlix::WriteGate> _gate;
    std::optional<GateExpectation> _expect;
    std::function<void()> _on_release;
};

// A link's client that holds an armed gate itself: its matching write waits at the gate on
// the loop that owns the link's transport and is sent from there.
class GateArmableLink {
public:
    virtual ~GateArmableLink() = default;
    virtual void arm_sync_write_gate(std::shared_ptr<vorlix::WriteGate> gate, std::optional<GateExpectation> expect,
                                     std::function<void()> on_release) = 0;
};

// Arms `gate` on `link` for the named write when the link's client can hold it; false else.
bool arm_on_link(ble::GattClient& link, std::shared_ptr<vorlix::WriteGate> gate, vorlix::GatedWrite write,
                 uint8_t command, std::function<void()> on_release);

}  // namespace sensor
