#include "sensor/capture/capture_formats/fill_bound.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "sensor/capture/capture_formats/kind_channels.h"

namespace sensor::capture_formats {

namespace {

// Times in Unix seconds are exact to about a microsecond: a grant that comes within a
// thousandth of a whole sample holds it.
constexpr double kWholeSample = 1e-3;

std::string why_refused(bool by_time, bool by_hour, bool by_values) {
    std::vector<std::string> reasons;
    if (by_time) reasons.push_back("more than the time that passed there by the capture's records holds");
    if (by_hour) reasons.push_back("past " + allowance_text(false) + " in all");
    if (by_values) reasons.push_back("past " + allowance_text(true) + " in all");
    std::string text;
    for (const auto& r : reasons) text += (text.empty() ? "" : ", or ") + r;
    return text;
}

std::string gaps_text(std::uint64_t gaps) { return fmt::format("{} gap{}", gaps, gaps == 1 ? "" : "s"); }

bool positive(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

std::string allowance_text(bool values) {
    return values ? fmt::format("the {:.0f} values a file fills", FILL_ALLOWANCE_VALUES)
                  : fmt::format("the {:g} s a file fills", FILL_ALLOWANCE_S);
}

void FillAllowance::add_kind(const FillCost& cost) {
    if (positive(cost.rate) && positive(cost.values_per_sample)) _line_values_per_s += cost.rate * cost.values_per_sample;
}

double FillAllowance::line_left_s() const {
    return line_held_by_values() ? _left_values / _line_values_per_s : _left_s;
}

bool FillAllowance::line_held_by_values() const {
    return positive(_line_values_per_s) && _left_values / _line_values_per_s < _left_s;
}

void FillAllowance::take(double seconds, double values) {
    if (seconds > 0) _left_s = std::max(0.0, _left_s - seconds);
    if (values > 0) _left_values = std::max(0.0, _left_values - values);
}

double FillAllowance::take_line_s(double wanted_s) {
    const double taken = std::clamp(wanted_s, 0.0, line_left_s());
    take(taken, taken > 0 ? taken * _line_values_per_s : 0.0);
    return taken;
}

void FillBudget::read_record(double record_s) { _clock_s = std::max(_clock_s, record_s); }

void FillBudget::share(SignalKind kind, std::shared_ptr<FillAllowance> allowance, const FillCost& cost) {
    allowance->add_kind(cost);
    Kind& k = kind_state(kind);
    k.allowance = std::move(allowance);
    k.values_per_sample = positive(cost.values_per_sample) ? cost.values_per_sample : 1.0;
    k.shared = true;
}

FillAllowance& FillBudget::allowance(SignalKind kind) { return *kind_state(kind).allowance; }

FillBudget::Kind& FillBudget::kind_state(SignalKind kind) {
    const auto [it, added] = _kinds.try_emplace(kind);
    if (added) {
        it->second.allowance = std::make_shared<FillAllowance>();
        _order.push_back(kind);
    }
    return it->second;
}

void FillBudget::batch_arrived(const SignalBatch& batch) {
    Kind& k = kind_state(batch._signalKind);
    // The placeholders of a kind no file writes are made all the same, one for each channel.
    if (!k.shared) k.values_per_sample = std::max(k.values_per_sample, static_cast<double>(batch._channelSamples.size()));
    if (_clock_s < 0) return;
    if (k.last_batch_s >= 0 && _clock_s <= k.last_batch_s) return;  // the time opened at this clock is shared
    const double since_s = k.last_batch_s >= 0 ? k.last_batch_s : _start_s;
    const double rate = batch._sampleRate;
    const double period_s = positive(rate) ? 1.0 / rate : 0.0;
    k.open_s = std::max(0.0, _clock_s - since_s) + ARRIVAL_SLACK_S + period_s;
    k.last_batch_s = _clock_s;
}

FillBudget::Held FillBudget::held(double by_hour, double by_values, double by_time) const {
    Held least{by_hour, kHour};
    if (by_values < least.amount) least = {by_values, kValues};
    if (_clock_s >= 0 && by_time < least.amount) least = {by_time, kTime};
    return least;
}

void FillBudget::count(Refused& refused, Limit limit, double amount) {
    ++refused.gaps;
    refused.amount += amount;
    refused.by[limit] = true;
}

std::int64_t FillBudget::grant_samples(SignalKind kind, double rate, std::int64_t wanted) {
    if (wanted <= 0) return 0;
    Kind& k = kind_state(kind);
    // A kind without a rate has no time to fill: its lost samples go without rows.
    if (!positive(rate)) {
        count(k.samples, kTime, static_cast<double>(wanted));
        return 0;
    }
    const auto samples_in = [&](double seconds) { return std::floor(seconds * rate + kWholeSample); };
    const Held most = held(samples_in(k.allowance->left_s()), std::floor(k.allowance->left_values() / k.values_per_sample),
                           samples_in(k.open_s));
    const auto granted = static_cast<std::int64_t>(std::clamp(most.amount, 0.0, static_cast<double>(wanted)));
    const double granted_s = static_cast<double>(granted) / rate;
    k.allowance->take(granted_s, static_cast<double>(granted) * k.values_per_sample);
    k.open_s = std::max(0.0, k.open_s - granted_s);
    if (granted < wanted) count(k.samples, most.limit, static_cast<double>(wanted - granted));
    return granted;
}

double FillBudget::grant_seconds(SignalKind kind, double wanted_s) {
    if (!(wanted_s > 0)) return 0.0;
    Kind& k = kind_state(kind);
    const FillAllowance& a = *k.allowance;
    const double by_values = a.line_held_by_values() ? a.line_left_s() : std::numeric_limits<double>::infinity();
    const Held most = held(a.left_s(), by_values, k.open_s);
    const double granted = k.allowance->take_line_s(std::clamp(wanted_s, 0.0, most.amount));
    k.open_s = std::max(0.0, k.open_s - granted);
    if (granted < wanted_s) count(k.time_line, most.limit, wanted_s - granted);
    return granted;
}

std::vector<std::string> FillBudget::notes() const {
    std::vector<std::string> notes;
    double cut_s = 0.0;
    std::uint64_t cuts = 0;
    bool cut_by[kLimits] = {};
    for (const SignalKind kind : _order) {
        const Kind& k = _kinds.at(kind);
        if (k.samples.gaps)
            notes.push_back(fmt::format("{}: {:.0f} lost samples in {} were not filled in, {}; the samples after each "
                                        "gap follow at once",
                                        kind_short_name(kind), k.samples.amount, gaps_text(k.samples.gaps),
                                        why_refused(k.samples.by[kTime], k.samples.by[kHour], k.samples.by[kValues])));
        cut_s += k.time_line.amount;
        cuts += k.time_line.gaps;
        for (int l = 0; l < kLimits; ++l) cut_by[l] = cut_by[l] || k.time_line.by[l];
    }
    if (cuts)
        notes.push_back(fmt::format("{:.0f} s without any data in {} were cut from the file's time line, {}: the data "
                                    "after each cut follow at once, that much earlier than their times, and an "
                                    "annotation \"... s without data cut out\" marks it",
                                    cut_s, gaps_text(cuts), why_refused(cut_by[kTime], cut_by[kHour], cut_by[kValues])));
    return notes;
}

}  // namespace sensor::capture_formats
