/*
 * Chooses record lengths, in whole units of time, that hold a whole number of samples of each
 * signal kind. A rate becomes an integer step count, which gives its shortest fitting length; the
 * lengths of several kinds are joined by their least common multiple. Kinds that find no common
 * length within the limits are split into groups, each with its own length.
 */
#include "sensor/capture/capture_formats/record_plan.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace sensor::capture_formats {

namespace {

// Rates as whole 10-microhertz steps: a length L (10 us units) fits a rate of r steps
// when r * L is a multiple of 10^10.
constexpr std::int64_t kStepsPerHertz = 100000;
constexpr std::int64_t kUnitSteps = RECORD_UNITS_PER_SECOND * kStepsPerHertz;

std::optional<std::int64_t> rate_steps(double rate) {
    // Written as a negation so that NaN is refused too; the upper bound keeps the step count far
    // inside what a double and an int64 hold exactly.
    if (!(rate > 0.0) || rate > 1.0e9) return std::nullopt;
    const double steps = rate * static_cast<double>(kStepsPerHertz);
    const double whole = std::round(steps);
    if (std::abs(steps - whole) > 1e-6 * std::max(1.0, whole)) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

std::optional<std::int64_t> lcm_within(std::int64_t a, std::int64_t b) {
    // Dividing before multiplying keeps the intermediate value no larger than the result.
    const std::int64_t l = a / std::gcd(a, b) * b;
    if (l > MAX_RECORD_UNITS) return std::nullopt;
    return l;
}

// Whether a record of `units` holds no more than MAX_RECORD_SAMPLES of `kinds`.
bool holds_few_enough(const std::vector<RecordKind>& kinds, std::int64_t units) {
    double samples = 0.0;
    for (const auto& k : kinds)
        samples += static_cast<double>(samples_per_record(k.rate, units)) * static_cast<double>(std::max<std::int64_t>(k.signals, 0));
    return samples <= static_cast<double>(MAX_RECORD_SAMPLES);
}

}  // namespace

std::optional<std::int64_t> record_units_for_rate(double rate) {
    const auto steps = rate_steps(rate);
    if (!steps) return std::nullopt;
    // The shortest length with whole samples. 250 Hz is 25,000,000 steps, which divide 10^10, so
    // 400 units hold one sample; 256 Hz shares 3,200,000 with it, so 3125 units hold 8.
    const std::int64_t units = kUnitSteps / std::gcd(*steps, kUnitSteps);
    if (units > MAX_RECORD_UNITS) return std::nullopt;
    return units;
}

std::int64_t lengthened_to_minimum(std::int64_t units) {
    // Rounds up to a multiple of `units`, which keeps the samples whole; the result may pass the
    // maximum, so the caller checks it again.
    return units >= MIN_RECORD_UNITS ? units : (MIN_RECORD_UNITS + units - 1) / units * units;
}

std::optional<std::int64_t> record_units_for(const std::vector<RecordKind>& kinds) {
    std::int64_t units = 1;
    for (const auto& kind : kinds) {
        const auto own = record_units_for_rate(kind.rate);
        if (!own) return std::nullopt;
        const auto joint = lcm_within(units, *own);
        if (!joint) return std::nullopt;
        units = *joint;
    }
    // Whole seconds come first: 250 Hz and 256 Hz meet at 50,000 units, which becomes 100,000.
    // Only when that is too long or holds too many samples is the shorter length tried.
    if (const auto round = lcm_within(units, RECORD_UNITS_PER_SECOND); round && holds_few_enough(kinds, *round))
        return *round;
    units = lengthened_to_minimum(units);
    if (units <= MAX_RECORD_UNITS && holds_few_enough(kinds, units)) return units;
    return std::nullopt;
}

// First fit, so the grouping depends on the order of `kinds`. The length is worked out anew for
// the whole group with each candidate, as a new member can lengthen it. A kind with no valid
// length stays alone in a group without one.
std::vector<RecordGroup> group_by_record_length(const std::vector<RecordKind>& kinds) {
    std::vector<RecordGroup> groups;
    std::vector<std::vector<RecordKind>> group_kinds;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        bool placed = false;
        for (std::size_t g = 0; g < groups.size() && !placed; ++g) {
            if (!groups[g].record_units) continue;
            auto trial = group_kinds[g];
            trial.push_back(kinds[i]);
            if (const auto units = record_units_for(trial)) {
                groups[g].members.push_back(i);
                groups[g].record_units = units;
                group_kinds[g] = std::move(trial);
                placed = true;
            }
        }
        if (placed) continue;
        groups.push_back({{i}, record_units_for({kinds[i]})});
        group_kinds.push_back({kinds[i]});
    }
    return groups;
}

std::int64_t grid_place(double seconds, double rate) {
    // The small addition absorbs rounding error: 0.29 s at 100 Hz multiplies to just under 29 and
    // would otherwise land on 28.
    const double place = std::floor(seconds * rate + 1e-3);
    constexpr auto far_bound = static_cast<double>(FAR_PLACE);
    // Limits are applied before the cast, which is undefined for a double out of the integer's
    // range.
    if (place >= far_bound) return FAR_PLACE;
    if (!(place > -far_bound)) return -FAR_PLACE;  // NaN too
    return static_cast<std::int64_t>(place);
}

std::int64_t samples_per_record(double rate, std::int64_t record_units) {
    return std::llround(rate * static_cast<double>(record_units) / static_cast<double>(RECORD_UNITS_PER_SECOND));
}

}  // namespace sensor::capture_formats
