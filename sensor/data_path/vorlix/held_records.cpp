/*
 * Queues capture records as closures until release, then replays them into the target or drops
 * them. Each record call copies its data into a closure and passes it to hold_or_pass, which
 * queues it or runs it at once, depending on whether release has happened. One mutex covers both
 * paths, which keeps the records in order.
 */
#include "sensor/data_path/vorlix/held_records.h"

#include <nlohmann/json.hpp>

#include <string>

#include "kelvana/trace_log.h"

namespace sensor::vorlix {

namespace {
// Spans only borrow the caller's buffer, which may be gone by the time a held record is replayed.
std::vector<uint8_t> copy_of(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }
}  // namespace

void HeldRecords::hold_or_pass(std::function<void(CaptureRecorder&)> record) {
    std::lock_guard lock(_mutex);
    if (!_released) {
        _held.push_back(std::move(record));
        return;
    }
    // Runs under the lock, so the target must not call back into this object: the mutex is not
    // recursive. With a null target the record is dropped.
    if (_target) record(*_target);
}

void HeldRecords::record_data(int64_t ts_ms, std::span<const uint8_t> notification) {
    hold_or_pass([ts_ms, bytes = copy_of(notification)](CaptureRecorder& r) { r.record_data(ts_ms, bytes); });
}

void HeldRecords::record_data_at(int64_t ts_ms, std::span<const uint8_t> notification,
                                 std::optional<int64_t> received_ns) {
    hold_or_pass([ts_ms, bytes = copy_of(notification), received_ns](CaptureRecorder& r) {
        r.record_data_at(ts_ms, bytes, received_ns);
    });
}

void HeldRecords::record_command_sent(int64_t ts_ms, std::span<const uint8_t> request) {
    hold_or_pass([ts_ms, bytes = copy_of(request)](CaptureRecorder& r) { r.record_command_sent(ts_ms, bytes); });
}

void HeldRecords::record_command_received(int64_t ts_ms, std::span<const uint8_t> response_body) {
    hold_or_pass([ts_ms, bytes = copy_of(response_body)](CaptureRecorder& r) { r.record_command_received(ts_ms, bytes); });
}

void HeldRecords::record_config(int64_t ts_ms, const nlohmann::ordered_json& config) {
    hold_or_pass([ts_ms, config](CaptureRecorder& r) { r.record_config(ts_ms, config); });
}

void HeldRecords::record_event(int64_t ts_ms, std::string_view name) {
    // The view is copied into a string for the same reason as the byte spans. The original ts_ms
    // is kept too, so replaying late does not shift the recorded time.
    hold_or_pass([ts_ms, text = std::string(name)](CaptureRecorder& r) { r.record_event(ts_ms, text); });
}

void HeldRecords::release(const std::shared_ptr<CaptureRecorder>& target, bool keep) {
    std::lock_guard lock(_mutex);
    // Only the first release counts; a later one changes neither the target nor what was kept.
    if (_released) return;
    if (keep && target) {
        for (auto& record : _held) {
            // Caught per record, so one failure does not lose the records behind it. After
            // release, an exception from the target reaches the caller of the record method
            // instead.
            try {
                record(*target);
            } catch (const std::exception& e) {  // a configuration the encoder refused
                TraceLog::w("Vorlix", std::string("a held capture record was not written: ") + e.what());
            }
        }
    }
    _held.clear();
    _released = true;
    // Set even when keep is false: the held records are gone, but later ones still reach the
    // target.
    _target = target;
}

}  // namespace sensor::vorlix
