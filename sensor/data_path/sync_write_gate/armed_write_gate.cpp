/*
 * Holds a gate for one coming write and hands it over once, to the first write that fits the
 * expectation. Arming goes from SyncWriteGate::arm_on through arm_on_link, which translates the
 * write into an expectation for links that can hold a gate. The write path then calls take_for,
 * which empties the slot under the mutex and leaves the waiting and the callback to its caller.
 */
#include "sensor/data_path/sync_write_gate/armed_write_gate.h"

#include "ble/central/gatt_client.h"

namespace sensor {

bool sync_gate_match(const std::optional<GateExpectation>& expect, GatedWriteKind kind,
                     std::span<const uint8_t> data) {
    if (!expect) return true;
    if (expect->kind != kind) return false;
    if (kind != GatedWriteKind::Write) return true;
    // With command 0x10, data 10 01 00 matches, while 11 01 and empty data do not. The emptiness
    // test must come first, as front() on an empty span is undefined.
    return !data.empty() && data.front() == expect->command;
}

void ArmedWriteGate::arm(std::shared_ptr<vorlix::WriteGate> gate, std::optional<GateExpectation> expect,
                         std::function<void()> on_release) {
    std::lock_guard lock(_mutex);
    _gate = std::move(gate);
    _expect = expect;
    _on_release = std::move(on_release);
}

bool ArmedWriteGate::armed() const {
    std::lock_guard lock(_mutex);
    return _gate != nullptr;
}

ArmedWriteGate::Taken ArmedWriteGate::take_for(GatedWriteKind kind, std::span<const uint8_t> data) {
    std::lock_guard lock(_mutex);
    if (!_gate) return {};
    if (!sync_gate_match(_expect, kind, data)) return {Outcome::NoMatch, nullptr, nullptr};
    // The gate and callback move out to the caller, so neither waiting nor on_release happens
    // under this mutex.
    Taken taken{Outcome::Matched, std::move(_gate), std::move(_on_release)};
    _gate.reset();
    _expect.reset();
    // A moved-from std::function has an unspecified state, so it is cleared explicitly.
    _on_release = nullptr;
    return taken;
}

}  // namespace sensor

namespace sensor {

bool arm_on_link(ble::GattClient& link, std::shared_ptr<vorlix::WriteGate> gate, vorlix::GatedWrite write,
                 uint8_t command, std::function<void()> on_release) {
    auto* armable = dynamic_cast<GateArmableLink*>(&link);
    // The link cannot hold a gate: nothing is armed and on_release is dropped without being run.
    if (!armable) return false;
    GateExpectation expect;
    switch (write) {
    case vorlix::GatedWrite::Command: expect = {GatedWriteKind::Write, command}; break;
    case vorlix::GatedWrite::StartNotify: expect = {GatedWriteKind::StartNotify}; break;
    case vorlix::GatedWrite::StopNotify: expect = {GatedWriteKind::StopNotify}; break;
    }
    armable->arm_sync_write_gate(std::move(gate), expect, std::move(on_release));
    return true;
}

bool SyncWriteGate::arm_on(ble::GattClient& link, vorlix::GatedWrite write, uint8_t command,
                           std::function<void()> on_release) {
    return arm_on_link(link, shared_from_this(), write, command, std::move(on_release));
}

}  // namespace sensor
