/*
 * Holds one gate and hands it to the first write that fits, under a mutex so that two racing
 * writes cannot both receive it.
 */
#include "sensor/sync_write_gate/armed_write_gate.h"

namespace sensor {

bool sync_gate_match(const std::optional<GateExpectation>& expect, GatedWriteKind kind,
                     std::span<const uint8_t> data) {
    if (!expect) return true;
    if (expect->kind != kind) return false;
    // Notification switches match on kind alone; a Write expecting 0x10 accepts the bytes 10 01
    // but not 01 10.
    if (kind != GatedWriteKind::Write) return true;
    return !data.empty() && data.front() == expect->command;
}

void ArmedWriteGate::arm(std::shared_ptr<SyncWriteGate> gate, std::optional<GateExpectation> expect) {
    std::lock_guard lock(_mutex);
    _gate = std::move(gate);
    _expect = expect;
}

bool ArmedWriteGate::armed() const {
    std::lock_guard lock(_mutex);
    return _gate != nullptr;
}

ArmedWriteGate::Taken ArmedWriteGate::take_for(GatedWriteKind kind, std::span<const uint8_t> data) {
    std::lock_guard lock(_mutex);
    if (!_gate) return {};
    if (!sync_gate_match(_expect, kind, data)) return {Outcome::NoMatch, nullptr};
    // Gate and expectation leave together, so later writes get NotArmed until arm is called again.
    Taken taken{Outcome::Matched, std::move(_gate)};
    _gate.reset();
    _expect.reset();
    return taken;
}

}  // namespace sensor
