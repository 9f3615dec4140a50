#include "sensor/capture/capture_formats/fill_bound.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "sensor/capture/capture_formats/kind_channels.h"

namespace sensor::capture_formats {

namespace {

// Times in Unix seconds are exact to about a microsecond: a grant that comes within a
// thousandth of a whole sample holds it.
constexpr double kWholeSample = 1e-3;

std::string why_refused(bool by_time, bool by_allowance) {
    const std::string time = "more than the time that passed there by the capture's records holds";
    const std::string allowance = fmt::format("past the {:g} s a file fills in all", FILL_ALLOWANCE_S);
    if (by_time && by_allowance) return time + ", or " + allowance;
    return by_time ? time : allowance;
}

std::string gaps_text(std::uint64_t gaps) { return fmt::format("{} gap{}", gaps, gaps == 1 ? "" : "s"); }

}  // namespace

double FillAllowance::take_s(double wanted_s) {
    const double taken = std::clamp(wanted_s, 0.0, _left_s);
    _left_s -= taken;
    return taken;
}

void FillBudget::read_record(double record_s) { _clock_s = std::max(_clock_s, record_s); }

void FillBudget::share(SignalKind kind, std::shared_ptr<FillAllowance> allowance) {
    kind_state(kind).allowance = std::move(allowance);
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

void FillBudget::batch_arrived(SignalKind kind, double rate) {
    if (_clock_s < 0) return;
    Kind& k = kind_state(kind);
    if (k.last_batch_s >= 0 && _clock_s <= k.last_batch_s) return;  // the time opened at this clock is shared
    const double since_s = k.last_batch_s >= 0 ? k.last_batch_s : _start_s;
    const double period_s = std::isfinite(rate) && rate > 0 ? 1.0 / rate : 0.0;
    k.open_s = std::max(0.0, _clock_s - since_s) + ARRIVAL_SLACK_S + period_s;
    k.last_batch_s = _clock_s;
}

double FillBudget::grantable_s(Kind& kind, double wanted_s) const {
    double limit = kind.allowance->left_s();
    if (_clock_s >= 0) limit = std::min(limit, kind.open_s);
    return std::clamp(wanted_s, 0.0, limit);
}

void FillBudget::take(Kind& kind, double granted_s) {
    kind.allowance->take_s(granted_s);
    kind.open_s = std::max(0.0, kind.open_s - granted_s);
}

void FillBudget::count(Refused& refused, bool by_time, double amount) {
    ++refused.gaps;
    refused.amount += amount;
    refused.by_time = refused.by_time || by_time;
    refused.by_allowance = refused.by_allowance || !by_time;
}

bool FillBudget::limited_by_time(const Kind& kind) const {
    return _clock_s >= 0 && kind.open_s < kind.allowance->left_s();
}

std::int64_t FillBudget::grant_samples(SignalKind kind, double rate, std::int64_t wanted) {
    if (wanted <= 0) return 0;
    Kind& k = kind_state(kind);
    // A kind without a rate has no time to fill: its lost samples go without rows.
    const bool by_time = !(std::isfinite(rate) && rate > 0) || limited_by_time(k);
    std::int64_t granted = 0;
    if (std::isfinite(rate) && rate > 0) {
        const double holds = std::floor(grantable_s(k, static_cast<double>(wanted) / rate) * rate + kWholeSample);
        granted = std::min(wanted, static_cast<std::int64_t>(holds));
        take(k, static_cast<double>(granted) / rate);
    }
    if (granted < wanted) count(k.samples, by_time, static_cast<double>(wanted - granted));
    return granted;
}

double FillBudget::grant_seconds(SignalKind kind, double wanted_s) {
    if (!(wanted_s > 0)) return 0.0;
    Kind& k = kind_state(kind);
    const bool by_time = limited_by_time(k);
    const double granted = grantable_s(k, wanted_s);
    take(k, granted);
    if (granted < wanted_s) count(k.time_line, by_time, wanted_s - granted);
    return granted;
}

std::vector<std::string> FillBudget::notes() const {
    std::vector<std::string> notes;
    double cut_s = 0.0;
    std::uint64_t cuts = 0;
    bool cut_by_time = false, cut_by_allowance = false;
    for (const SignalKind kind : _order) {
        const Kind& k = _kinds.at(kind);
        if (k.samples.gaps)
            notes.push_back(fmt::format("{}: {:.0f} lost samples in {} were not filled in, {}; the samples after each "
                                        "gap follow at once",
                                        kind_short_name(kind), k.samples.amount, gaps_text(k.samples.gaps),
                                        why_refused(k.samples.by_time, k.samples.by_allowance)));
        cut_s += k.time_line.amount;
        cuts += k.time_line.gaps;
        cut_by_time = cut_by_time || k.time_line.by_time;
        cut_by_allowance = cut_by_allowance || k.time_line.by_allowance;
    }
    if (cuts)
        notes.push_back(fmt::format("{:.0f} s without any data in {} were cut from the file's time line, {}: the data "
                                    "after each cut follow at once, that much earlier than their times, and an "
                                    "annotation \"... s without data cut out\" marks it",
                                    cut_s, gaps_text(cuts), why_refused(cut_by_time, cut_by_allowance)));
    return notes;
}

}  // namespace sensor::capture_formats
