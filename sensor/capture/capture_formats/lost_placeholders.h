#pragma once
// Lost samples the decoder numbers but delivers no placeholder for, stood in for before the
// files are written, so that every format shows them as it shows a lost package of the
// electrode kinds: a row with the lost flag and no values in the sample table, a fill under a
// "BAD_lost" span in BDF+/EDF+. Placeholders go out in batches of their own, a few thousand
// rows at most, so that a long gap takes no memory. Every lost sample handed on, the decoder's
// own placeholders too, is fill that the conversion's FillBudget grants (fill_bound.h); past its
// bound one lost sample marks a gap, and the samples after it keep their times.
#include <cstdint>
#include <functional>
#include <map>

#include "kelvana/signal_batch.h"
#include "sensor/capture/capture_formats/fill_bound.h"

namespace sensor::capture_formats {

using BatchSink = std::function<void(const SignalBatch&)>;

// Within a stream, the indices a kind's batches skip. The gesture and impedance readers
// deliver the values of the package they read (a live batch of them is that one sample) and
// nothing for the packages lost before it; a jump too long to fill, or a fill cut at its cap,
// skips indices of the other kinds too. An index at or below the kind's last one is a new
// stream, which skips nothing.
class SkippedSamples {
public:
    explicit SkippedSamples(FillBudget& budget) : _budget(budget) {}
    // Hands on `batch`, each skip's placeholders in front of the sample that follows it, and the
    // decoder's own placeholders, as far as the budget grants them.
    void pass(const SignalBatch& batch, const BatchSink& out);

private:
    FillBudget& _budget;
    std::map<SignalKind, std::int64_t> _next_index;
};

// The samples at a kind's rate that fit between its last sample before a lost link (or the
// worker's end, which reads as one) and its first once the stream is started again, numbered
// on from the last: a restarted stream counts from 0 again, so without them a reader sees
// only a jump in time there.
class LinkGapSamples {
public:
    explicit LinkGapSamples(FillBudget& budget) : _budget(budget) {}
    // The link was lost under a running stream.
    void link_lost() { ++_losses; }
    // Hands on `batch`, after the gap's placeholders when it is its kind's first of a stream
    // started again after a loss.
    void pass(const SignalBatch& batch, const BatchSink& out);

private:
    struct Kind {
        std::int64_t last_index = 0;
        double last_time_s = 0.0;
        std::uint64_t losses = 0;
    };
    FillBudget& _budget;
    std::map<SignalKind, Kind> _kinds;
    std::uint64_t _losses = 0;
};

// `count` placeholders for the channels that hold samples in `like`, indices from
// `first_index` on, one period apart from `first_time_s` (0 without a time).
void put_lost_placeholders(const SignalBatch& like, std::int64_t first_index, std::int64_t count,
                           double first_time_s, const BatchSink& out);

}  // namespace sensor::capture_formats
