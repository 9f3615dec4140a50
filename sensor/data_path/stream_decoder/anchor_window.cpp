#include "sensor/data_path/stream_decoder/anchor_window.h"

#include <algorithm>
#include <cmath>

namespace sensor {

bool AnchorWindow::note_package(int64_t arrival_ms, int64_t start_ms, double start_s) {
    if (closed() || !std::isfinite(start_s)) return !closed();
    // In double: times read from a damaged capture may lie decades apart.
    const double candidate = (static_cast<double>(arrival_ms) - static_cast<double>(start_ms)) - start_s * 1000.0;
    if (_state == State::Waiting) {
        _state = State::Open;
        _end_ms = arrival_ms > INT64_MAX - kWindowMs ? INT64_MAX : arrival_ms + kWindowMs;
        _least_ms = candidate;
    } else {
        _least_ms = std::min(_least_ms, candidate);
    }
    return ++_packages < kMostPackages;
}

bool AnchorWindow::note_held(int64_t samples) {
    _held_samples += std::max<int64_t>(samples, 0);
    return _held_samples < kMostHeldSamples;
}

std::optional<int64_t> AnchorWindow::delay_ms() const {
    if (_state == State::Waiting) return std::nullopt;
    // Within int64, whatever times a damaged capture holds.
    constexpr double kMostDelayMs = 1e15;
    return static_cast<int64_t>(std::floor(std::clamp(_least_ms, 0.0, kMostDelayMs)));
}

}  // namespace sensor
