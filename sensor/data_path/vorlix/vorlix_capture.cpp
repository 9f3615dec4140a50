#include <nlohmann/json.hpp>

#include "sensor/data_path/vorlix/vorlix_state.h"

namespace sensor::vorlix {

// ---- capture ---------------------------------------------------------------------------

void Vorlix::set_capture_recorder_factory(CaptureRecorderFactory factory) {
    std::lock_guard lock(_state->mu);
    _state->recorder_factory = std::move(factory);
}

std::shared_ptr<CaptureRecorder> Vorlix::_bin_writer() const { return _state->current_recorder(); }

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
    if (auto rec = _bin_writer()) rec->record_config(_state->now_ms(), config);
}

void Vorlix::finalize_capture_writer(std::optional<std::string> path) {
    std::shared_ptr<CaptureRecorder> rec;
    {
        std::lock_guard lock(_state->mu);
        rec = std::move(_state->recorder);
    }
    if (rec) rec->finalize(path);
}

void Vorlix::switch_bin_export(std::optional<std::string> path) {
    _bin_export_path_hint = path;
    if (auto rec = _bin_writer()) rec->switch_export(path);
}

void Vorlix::log_bin_event(std::string_view name) {
    if (auto rec = _bin_writer()) rec->record_event(_state->now_ms(), name);
}

}  // namespace sensor::vorlix
