#pragma once
// The one time of a sample that every output gives it: the decoder's stamp, its stream's
// anchor plus its index over the rate (docs/time_base.md). The sample table writes it; BDF+/EDF+
// place the sample on their grid by it. Nothing else (a fill's bound, a budget, the records'
// clock) moves a sample: a stream's index that jumps is that many periods later.
#include <cstdint>

#include "kelvana/signal_batch.h"

namespace sensor::capture_formats {

// Unix seconds of `sample`.
inline double sample_time_s(const Sample& sample) { return sample._absTimeStampInSec; }

// The time of index 0 of `sample`'s stream at `rate`: every sample of the stream lies a whole
// number of periods from it.
double stream_anchor_s(const Sample& sample, double rate);

// Whether `anchor_s` begins another stream than `known_s` (none yet: negative): anchors of one
// stream agree to a small part of a period.
bool another_stream(double anchor_s, double known_s, double rate);

// The place, on a grid of `rate` from `origin_s`, of the stream anchored at `anchor_s`: the
// place whose period holds the anchor (a value of a slow kind measured 0.6 s into a second
// belongs to that second), so that each of its samples lies its index beyond it and none two
// on one place. Its place on the grid lies within a period before the sample's time.
std::int64_t anchor_place(double anchor_s, double origin_s, double rate);

}  // namespace sensor::capture_formats
