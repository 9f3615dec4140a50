/*
 * Notes batches and stretches without data during one read, then answers questions about them by
 * number in another. Both reads must meet the same batches and stretches in the same order, since
 * a count of placed batches and a stretch's number are the only keys. decide() must run between
 * them.
 */
#include "sensor/capture/capture_formats/recording_plan.h"

#include <algorithm>

namespace sensor::capture_formats {

void RecordingPlan::batch_placed(SignalKind kind, double first_s, double last_s) {
    KindPlan& k = _kinds[kind];
    // The negated test also takes a NaN difference for a silence.
    if (k.batches == 0 || !(first_s - k.last_s <= SILENCE_S)) k.silences.emplace_back(k.batches, first_s);
    k.last_s = last_s;
    ++k.batches;
}

std::size_t RecordingPlan::stretch_met(double values) {
    _stretch_values.push_back(values);
    return _stretch_values.size() - 1;
}

void RecordingPlan::decide(std::vector<RecordingPlan>& plans, double first_values, double allowance) {
    struct Stretch {
        double values;
        RecordingPlan* plan;
        std::size_t number;
    };
    std::vector<Stretch> stretches;
    for (auto& p : plans) {
        p._fill.assign(p._stretch_values.size(), false);
        for (std::size_t i = 0; i < p._stretch_values.size(); ++i) stretches.push_back({p._stretch_values[i], &p, i});
    }
    std::stable_sort(stretches.begin(), stretches.end(), [](const Stretch& a, const Stretch& b) { return a.values < b.values; });
    double left = allowance - first_values;
    for (const Stretch& s : stretches) {
        // Sorted, so nothing after the first misfit fits either: with 60 left, stretches of 10, 30
        // and 50 fill the first two and stop at 20 left.
        if (!(s.values <= left)) break;
        left -= s.values;
        s.plan->_fill[s.number] = true;
    }
}

bool RecordingPlan::fills_stretch(std::size_t number) const { return number < _fill.size() && _fill[number]; }

double RecordingPlan::silence_ends_s(SignalKind kind, std::uint64_t placed) const {
    const auto k = _kinds.find(kind);
    if (k == _kinds.end()) return std::numeric_limits<double>::infinity();
    if (placed >= k->second.batches) return std::numeric_limits<double>::infinity();
    const auto& silences = k->second.silences;
    // Silences lie in order of their batch counts; only an exact hit means the kind is silent now.
    const auto s = std::lower_bound(silences.begin(), silences.end(), placed,
                                    [](const auto& silence, std::uint64_t n) { return silence.first < n; });
    return s == silences.end() || s->first != placed ? kSpeaksSoon : s->second;
}

}  // namespace sensor::capture_formats
