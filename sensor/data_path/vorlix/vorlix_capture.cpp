#include <nlohmann/json.hpp>

#include "sensor/data_path/vorlix/vorlix_state.h"

namespace sensor::vorlix {

// ---- capture ---------------------------------------------------------------------------

void Vorlix::set_capture_recorder_factory(CaptureRecorderFactory factory) {
    std::lock_guard lock(_state->mu);
    _state->recorder_factory = std::move(factory);
}

std::shared_ptr<CaptureRecorder> Vorlix::_bin_writer() const {
    std::lock_guard lock(_state->mu);
    return _state->recorder;
}

void Vorlix::_open_capture_writer() {
    CaptureRecorderFactory factory;
    {
        std::lock_guard lock(_state->mu);
        if (_state->recorder || !_state->recorder_factory) return;
        factory = _state->recorder_factory;
    }
    auto recorder = factory(_state->mac, _bin_export_path_hint);
    std::lock_guard lock(_state->mu);
    if (!_state->recorder) _state->recorder = std::move(recorder);
}

void Vorlix::write_bin_config(const nlohmann::ordered_json& config) {
    if (!_bin_writer()) _open_capture_writer();
    if (auto rec = _state->current_recorder()) rec->record_config(_state->now_ms(), config);
}

void Vorlix::finalize_capture_writer(std::optional<std::string> path) {
    std::shared_ptr<CaptureRecorder> rec;
    {
        std::lock_guard lock(_state->mu);
        // The stream stopped (or the link went) within what is held: whoever holds it decides.
        if (_state->held) {
            _state->held_finalize = std::move(path);
            return;
        }
        rec = std::move(_state->recorder);
    }
    if (rec) rec->finalize(path);
}

void Vorlix::switch_bin_export(std::optional<std::string> path) {
    _bin_export_path_hint = path;
    if (auto rec = _bin_writer()) rec->switch_export(path);
}

void Vorlix::log_bin_event(std::string_view name) {
    if (auto rec = _state->current_recorder()) rec->record_event(_state->now_ms(), name);
}

void Vorlix::hold_capture_records() {
    std::lock_guard lock(_state->mu);
    if (!_state->held) _state->held = std::make_shared<HeldRecords>();
}

void Vorlix::release_capture_records(bool keep) {
    std::optional<std::optional<std::string>> finalize;
    {
        // Under the state's lock: a record that comes meanwhile waits, and goes after those held.
        std::lock_guard lock(_state->mu);
        if (_state->held) _state->held->release(_state->recorder, keep);
        _state->held.reset();
        finalize = std::exchange(_state->held_finalize, std::nullopt);
    }
    if (!finalize) return;
    // The stop that ended an attempt given up leaves the recording open for the next attempt,
    // as if neither had been; a connection that ended meanwhile ends its recording.
    const auto link = _state->link();
    if (!keep && link && link->is_connected() && !_state->closed()) return;
    finalize_capture_writer(std::move(*finalize));
}

}  // namespace sensor::vorlix
