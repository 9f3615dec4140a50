#include "sensor/data_path/stream_decoder/anchor_window.h"

#include <algorithm>
#include <cmath>

namespace sensor {

bool AnchorWindow::ends_at(int64_t arrival_ms) {
    if (!open() || arrival_ms >= _last_arrival_ms) return false;
    _stepped_back = true;
    return true;
}

void AnchorWindow::_start_run(int64_t arrival_ms) {
    _run.clear();
    _run_from_ms = arrival_ms;
    _run_last_ms = arrival_ms;
}

bool AnchorWindow::note_package(int kind, int64_t arrival_ms, int64_t start_ms, double start_s, double length_s) {
    if (closed() || !std::isfinite(start_s)) return !closed();
    if (_state == State::Waiting) {
        _state = State::Open;
        _start_run(arrival_ms);
    }
    _last_arrival_ms = arrival_ms;
    // In double: times read from a damaged capture may lie decades apart.
    const double candidate = (static_cast<double>(arrival_ms) - static_cast<double>(start_ms)) - start_s * 1000.0;
    const bool at_start = std::find(_kinds_at_start.begin(), _kinds_at_start.end(), kind) != _kinds_at_start.end();
    // Before the start (beyond the millisecond an arrival is counted in), the index claims more than
    // the arrivals allow: it speaks for its own kind only, from then on.
    if (at_start || candidate < -1.0) {
        if (!at_start) _kinds_at_start.push_back(kind);
        return true;
    }
    _least_ms = _least_ms ? std::min(*_least_ms, candidate) : candidate;

    // Its pace: how long after the end of its place it arrived, against its kind's least of the run.
    const double length_ms = std::isfinite(length_s) && length_s > 0 ? length_s * 1000.0 : 0.0;
    const double late_ms = candidate - length_ms;
    auto pace = std::find_if(_run.begin(), _run.end(), [&](const KindPace& p) { return p.kind == kind; });
    double pause_ms = kLongestPauseMs;
    for (const KindPace& p : _run) pause_ms = std::max(pause_ms, 2 * p.length_ms);
    if (pace != _run.end() && late_ms > pace->least_ms + kPaceSlackMs) return true;  // late: it tells nothing
    const bool draining = pace != _run.end() && late_ms < pace->least_ms - kPaceSlackMs;
    const bool paused = static_cast<double>(arrival_ms) - static_cast<double>(_run_last_ms) > std::max(pause_ms, 2 * length_ms);
    if (draining || paused) {
        _start_run(arrival_ms);
        pace = _run.end();
    }
    if (pace == _run.end()) {
        _run.push_back({kind, late_ms, length_ms});
    } else {
        pace->least_ms = std::min(pace->least_ms, late_ms);
    }
    _run_last_ms = std::max(_run_last_ms, arrival_ms);
    if (static_cast<double>(arrival_ms) - static_cast<double>(_run_from_ms) < static_cast<double>(kSteadyMs)) return true;
    _settled = true;
    return false;
}

bool AnchorWindow::note_held(int64_t bytes) {
    _held_bytes += std::max<int64_t>(bytes, 0);
    if (_held_bytes < kMostHeldBytes) return true;
    _held_full = true;
    return false;
}

std::optional<int64_t> AnchorWindow::delay_ms() const {
    if (!_least_ms) return std::nullopt;
    // Within int64, whatever times a damaged capture holds.
    constexpr double kMostDelayMs = 1e15;
    return static_cast<int64_t>(std::floor(std::clamp(*_least_ms, 0.0, kMostDelayMs)));
}

}  // namespace sensor
