/*
 * Sizes an export's fill by the notification payload it reads, then hands that fill out gap by
 * gap. Charged kinds draw on one shared pool, `_left`, of which `_held` is a reserved part and
 * never the larger; a kind without a charge draws on a pool of its own. grant_samples prices a gap
 * at its kind's cost per sample and asks the matching pool, and what is refused adds up for
 * notes(). A kind's charge has to be set before the gaps it prices.
 */
#include "sensor/capture/capture_formats/fill_bound.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "sensor/capture/capture_formats/kind_channels.h"
#include "sensor/capture/capture_decoding/record_walk.h"

namespace sensor::capture_formats {

namespace {

std::string gaps_text(std::uint64_t gaps) { return fmt::format("{} gap{}", gaps, gaps == 1 ? "" : "s"); }

// NaN and the infinities fail as zero does, so none of them enters the sums as a cost.
bool positive(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

double fill_allowance(std::uint64_t held_bytes) {
    return FILL_ALLOWANCE_VALUES + FILL_VALUES_PER_HELD_BYTE * static_cast<double>(held_bytes);
}

std::uint64_t notification_bytes(const std::vector<capture_decoding::CaptureExtent*>& files,
                                 const std::function<void()>& on_progress) {
    std::uint64_t bytes = 0;
    for (auto* file : files) {
        capture_decoding::RecordWalkSetup setup;
        setup.on_progress = on_progress;
        setup.extent = file;
        CaptureExportProgress read;
        capture_decoding::walk_records(
            file->path(), read,
            [&](const capture_writer::BinRecord& record) {
                // Headers and records of other types earn no fill.
                if (record.record_type == capture_writer::BIN_RECORD_DATA) bytes += record.payload.size();
                return true;
            },
            setup);
    }
    return bytes;
}

void FillBudget::charge_per_sample(SignalKind kind, double values) {
    Kind& k = kind_state(kind);
    // A cost of 0 still marks the kind as charged: its lost samples then take nothing from the
    // pool.
    k.values_per_sample = positive(values) ? values : 0.0;
    k.charged = true;
}

void FillBudget::hold(double values) {
    if (values > 0) _held = std::min(_left, _held + values);
}

// With 100 left and 30 held, 80 is refused and 70 passes, leaving just the held 30. A planning
// read goes through take_held, so that the values count in `_first`.
bool FillBudget::take(double values) {
    if (!(values > 0)) return true;
    if (_planning) return take_held(values);
    if (values > _left - _held) return false;
    _left -= values;
    return true;
}

bool FillBudget::take_held(double values) {
    if (!(values > 0)) return true;
    if (values > _left) return false;
    _left -= values;
    // The reserve is used up before the rest: with 100 left and 30 held, taking 50 leaves 50 and
    // holds nothing.
    _held = std::max(0.0, _held - values);
    _first += values;
    return true;
}

void FillBudget::take_forced(double values) {
    if (!(values > 0)) return;
    _left = std::max(0.0, _left - values);
    _held = std::min(_held, _left);
    // Counts the full amount even where fewer were left, so a plan measures the need.
    _first += values;
}

FillBudget::Kind& FillBudget::kind_state(SignalKind kind) {
    const auto [it, added] = _kinds.try_emplace(kind);
    // Entry and place in `_order` are made together, so notes() finds an entry for each kind it
    // lists.
    if (added) _order.push_back(kind);
    return it->second;
}

void FillBudget::batch_seen(const SignalBatch& batch) {
    Kind& k = kind_state(batch._signalKind);
    // The placeholders of a kind no output writes are made all the same, one for each channel.
    if (!k.charged) k.values_per_sample = std::max(k.values_per_sample, static_cast<double>(batch._channelSamples.size()));
}

std::int64_t FillBudget::grant_samples(SignalKind kind, double rate, std::int64_t wanted, bool link_gap) {
    // A planning read measures the fill that comes first: a lost link's rows are not of it.
    if (wanted <= 0 || (link_gap && _planning)) return 0;
    // A kind without a rate has no time to fill: its lost samples go without rows.
    if (!positive(rate)) return 0;
    Kind& k = kind_state(kind);
    std::int64_t granted = wanted;
    const double values = static_cast<double>(granted) * k.values_per_sample;
    const bool fits = !k.charged ? values <= k.own_left : link_gap ? take(values) : take_held(values);
    if (!k.charged && fits) k.own_left -= values;
    if (!fits) {
        // Past the bound: the gap's first lost sample alone marks it.
        ++k.by_values.gaps;
        // Of 1000 samples that do not fit, 999 count as unfilled and 1 is granted, paid for below
        // even when the pool is empty.
        k.by_values.samples += static_cast<double>(granted - 1);
        if (k.charged) take_forced(k.values_per_sample);
        else k.own_left = std::max(0.0, k.own_left - k.values_per_sample);
        granted = 1;
    }
    return granted;
}

std::vector<std::string> FillBudget::notes() const {
    std::vector<std::string> notes;
    for (const SignalKind kind : _order) {
        const Kind& k = _kinds.at(kind);
        if (k.by_values.gaps)
            notes.push_back(fmt::format("{}: {:.0f} lost samples in {} were not filled in, past the {:.0f} values this "
                                        "export fills for what the capture holds; one lost row marks each such gap, "
                                        "at its first sample",
                                        kind_short_name(kind), k.by_values.samples, gaps_text(k.by_values.gaps),
                                        _allowance));
    }
    return notes;
}

}  // namespace sensor::capture_formats
