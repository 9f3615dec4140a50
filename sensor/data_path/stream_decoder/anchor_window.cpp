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

bool AnchorWindow::note_package(int kind, int64_t arrival_ms, int64_t start_ms, double start_s, double length_s,
                                double sample_period_s) {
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
    own.first_place_ms = std::min(own.first_place_ms, start_s * 1000.0);
    // Before the start (beyond the millisecond an arrival is counted in), the index claims more than
    // the arrivals allow: it speaks for its own kind only, its packages before it included. Its pace
    // still tells: its place is off by as much each package.
    if (candidate < -1.0) own.at_start = true;

    // Its pace: how long after the end of its place it arrived, against its kind's least of the run.
    const double length_ms = std::isfinite(length_s) && length_s > 0 ? length_s * 1000.0 : 0.0;
    own.length_ms = length_ms;
    own.period_ms = sample_period_s > 0 && std::isfinite(sample_period_s) ? std::min(sample_period_s * 1000.0, length_ms)
                                                                           : length_ms;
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

AnchorWindow::Plan AnchorWindow::_plan() const {
    // How late each kind came for its place, at its earliest, alike for the kinds of a stream,
    // which its sensor sends together: after its package's last sample (a sensor sends a package
    // once that is made, or a sample period on), or after its first (one that sends a package a
    // set time after it begins). A count that did not start again shows as coming a whole number
    // of its packages earlier by either.
    const auto after_last = [](const KindLeast& k) { return k.least_ms - (k.length_ms - k.period_ms); };
    const auto after_first = [](const KindLeast& k) { return k.least_ms; };
    const auto counts = [](const KindLeast& k) { return !k.at_start && std::isfinite(k.least_ms); };
    Plan plan;
    for (const KindLeast& k : _kinds) {
        if (!counts(k)) continue;
        double least = k.least_ms;
        // Against the kinds that began at their first package and make two samples or more within
        // one of its packages: a slower kind cannot tell that closely when its packages left.
        std::optional<double> began_last, began_first;
        double began_period_ms = 0.0;  // that of the kind that came earliest after its last sample
        for (const KindLeast& r : _kinds) {
            if (!counts(r) || r.first_place_ms > 0.0 || r.period_ms > k.length_ms / 2) continue;
            if (!began_last || after_last(r) < *began_last) {
                began_last = after_last(r);
                began_period_ms = r.period_ms;
            }
            began_first = std::min(began_first.value_or(HUGE_VAL), after_first(r));
        }
        if (began_last && k.first_place_ms > 0.0 && k.length_ms > 0.0) {
            const double by_last = *began_last - after_last(k);
            const double by_first = *began_first - after_first(k);
            const double packages = std::floor(by_last / k.length_ms + 0.5);
            const double moved = packages * k.length_ms;
            const double slack = kWholePackageSlack * k.length_ms + std::max(began_period_ms, k.period_ms);
            // No more packages than its count claims before its first.
            if (packages >= 1.0 && moved <= k.first_place_ms + 1.0 && std::abs(by_last - moved) <= slack &&
                std::abs(by_first - moved) <= slack) {
                plan.moved_ms.emplace_back(k.kind, moved);
                least += moved;
            }
        }
        plan.anchor_ms = std::min(plan.anchor_ms.value_or(HUGE_VAL), least);
    }
    return plan;
}

namespace {
// Whole milliseconds, rounded down so that no package of the window is stamped after its arrival,
// never before the start, and within int64 whatever times a damaged capture holds.
int64_t whole_ms(double ms) {
    constexpr double kMostDelayMs = 1e15;
    return static_cast<int64_t>(std::floor(std::clamp(ms, 0.0, kMostDelayMs)));
}
}  // namespace

std::optional<int64_t> AnchorWindow::delay_ms() const {
    const Plan plan = _plan();
    if (!plan.anchor_ms) return std::nullopt;
    return whole_ms(*plan.anchor_ms);
}

std::vector<AnchorWindow::OwnKind> AnchorWindow::own_kinds() const {
    std::vector<OwnKind> out;
    for (const KindLeast& k : _kinds)
        if (k.at_start) out.push_back({k.kind, 0, 0.0});
    const Plan plan = _plan();
    for (const auto& [kind, moved_ms] : plan.moved_ms) out.push_back({kind, whole_ms(*plan.anchor_ms - moved_ms), moved_ms});
    return out;
}

}  // namespace sensor
