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

AnchorWindow::KindLeast& AnchorWindow::_kind(int kind) {
    auto it = std::find_if(_kinds.begin(), _kinds.end(), [&](const KindLeast& k) { return k.kind == kind; });
    if (it != _kinds.end()) return *it;
    _kinds.push_back({kind});
    return _kinds.back();
}

bool AnchorWindow::note_package(int kind, int64_t arrival_ms, int64_t start_ms, double start_s, double length_s) {
    if (closed() || !std::isfinite(start_s)) return !closed();
    if (_settled || _stepped_back) return false;  // decided; the window closes before the next cut
    if (_state == State::Waiting) {
        _state = State::Open;
        _opened_ms = arrival_ms;
        _start_run(arrival_ms);
    }
    _last_arrival_ms = arrival_ms;
    // In double: times read from a damaged capture may lie decades apart.
    const double candidate = (static_cast<double>(arrival_ms) - static_cast<double>(start_ms)) - start_s * 1000.0;
    KindLeast& own = _kind(kind);
    // Before the start (beyond the millisecond an arrival is counted in), the index claims more than
    // the arrivals allow: it speaks for its own kind only, its packages before it included. Its pace
    // still tells: its place is off by as much each package.
    if (candidate < -1.0) own.at_start = true;

    // Its pace: how long after the end of its place it arrived, against its kind's least of the run.
    const double length_ms = std::isfinite(length_s) && length_s > 0 ? length_s * 1000.0 : 0.0;
    const double late_ms = candidate - length_ms;
    auto pace = std::find_if(_run.begin(), _run.end(), [&](const KindPace& p) { return p.kind == kind; });
    // Its kind's least of the run is what its packages of the run's first moments set (two of them
    // at least).
    const bool young = pace == _run.end() || static_cast<double>(arrival_ms) - static_cast<double>(pace->since_ms) <
                                                 std::max(kEarlierAfterMs, 2 * length_ms);
    bool restart = false;
    const double margin = pace == _run.end() ? 0.0 : std::max(kEarlierMs, pace->most_ms - pace->least_ms);
    if (pace != _run.end() && late_ms < pace->least_ms - margin) {
        // Earlier, for its place, than its kind came all through a run on pace, and at once: no
        // backlog drains like that once its kind's first moments are past (nor does a sensor whose
        // clock runs fast, which comes earlier little by little), but a clock set back does. It is
        // left out, and so are the packages since the run's beginning that came earlier than their
        // kind did at first (a step back's first ones, within their jitter).
        if (!young && late_ms < pace->last_ms - margin) {
            _stepped_back = true;
            for (KindLeast& k : _kinds) k.least_ms = k.kept_ms;
            return false;
        }
        restart = young;  // a burst still draining
    }
    if (pace != _run.end()) pace->last_ms = late_ms;
    const bool below = pace != _run.end() && late_ms < pace->least_ms;
    if (!own.at_start) {
        own.least_ms = std::min(own.least_ms, candidate);
        if (restart || young || !below) own.kept_ms = std::min(own.kept_ms, candidate);
    }
    // A package that waited (parked behind a lost one, the link's jitter, a link slower than its
    // sensor) keeps the run going but sets nothing of its kind's pace.
    const bool waited = !restart && pace != _run.end() && late_ms > pace->least_ms + kPaceSlackMs;
    double pause_ms = std::max(kLongestPauseMs, 2 * length_ms);
    for (const KindPace& p : _run) pause_ms = std::max(pause_ms, 2 * p.length_ms);
    if (restart || static_cast<double>(arrival_ms) - static_cast<double>(_run_last_ms) > pause_ms) {
        _start_run(arrival_ms);
        pace = _run.end();
    }
    if (pace == _run.end()) {
        _run.push_back({kind, late_ms, late_ms, late_ms, length_ms, arrival_ms});
    } else if (young && !waited) {
        pace->least_ms = std::min(pace->least_ms, late_ms);
        pace->most_ms = std::max(pace->most_ms, late_ms);
    }
    _run_last_ms = std::max(_run_last_ms, arrival_ms);
    if (static_cast<double>(arrival_ms) - static_cast<double>(_run_from_ms) >= static_cast<double>(kSteadyMs)) {
        _settled = true;
        return false;
    }
    if (static_cast<double>(arrival_ms) - static_cast<double>(_opened_ms) < static_cast<double>(kMostOpenMs)) return true;
    _open_too_long = true;
    return false;
}

const char* AnchorWindow::unsettled_reason() const {
    if (_stepped_back) return "the host's clock stepped back";
    if (_held_full) return "the hold is full";
    return "its arrivals kept pausing";
}

bool AnchorWindow::note_held(int64_t bytes) {
    _held_bytes += std::max<int64_t>(bytes, 0);
    if (_held_bytes < kMostHeldBytes) return true;
    _held_full = true;
    return false;
}

std::optional<int64_t> AnchorWindow::delay_ms() const {
    std::optional<double> least;
    for (const KindLeast& k : _kinds)
        if (!k.at_start && std::isfinite(k.least_ms)) least = least ? std::min(*least, k.least_ms) : k.least_ms;
    if (!least) return std::nullopt;
    // Within int64, whatever times a damaged capture holds.
    constexpr double kMostDelayMs = 1e15;
    return static_cast<int64_t>(std::floor(std::clamp(*least, 0.0, kMostDelayMs)));
}

std::vector<int> AnchorWindow::kinds_at_start() const {
    std::vector<int> out;
    for (const KindLeast& k : _kinds)
        if (k.at_start) out.push_back(k.kind);
    return out;
}

}  // namespace sensor
