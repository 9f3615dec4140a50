/*
 * Measures per signal kind how long data was missing across an interruption, by comparing each
 * batch with the last sample remembered of its kind.
 */
#include "sensor/app/device_session/stream_gaps.h"

#include <algorithm>
#include <cmath>

namespace sensor::device_session {

void StreamGaps::annotate(SignalBatch& batch) {
    if (batch._channelSamples.empty() || batch._channelSamples.front().empty()) return;
    const auto& samples = batch._channelSamples.front();
    const uint64_t interruptions = _interruptions.load();
    auto [it, first_of_kind] = _kinds.try_emplace(batch._signalKind);
    Kind& kind = it->second;
    if (first_of_kind) kind.interruptions = interruptions;

    const bool new_stream = samples.front()._sampleIndex <= kind.last_index;
    if (kind.interruptions != interruptions && new_stream) {
        // Taken even if no gap can be computed below; several interruptions before one restart
        // yield a single gap.
        kind.interruptions = interruptions;
        const double first = samples.front()._absTimeStampInSec;
        // Without a time anchor on either side, or a rate, nothing can be said.
        if (kind.last_time > 0.0 && first > 0.0 && batch._sampleRate > 0.0) {
            const double period = 1.0 / batch._sampleRate;
            // One period between samples is normal, so it is subtracted. At 250 Hz, 10.0 s to 12.0
            // s gives 1.996 s, or 499 samples.
            const double gap = std::max(0.0, first - kind.last_time - period);
            batch._gapSec = gap;
            batch._gapSampleCount = static_cast<int64_t>(std::llround(gap * batch._sampleRate));
        }
    }
    kind.last_time = samples.back()._absTimeStampInSec;
    kind.last_index = samples.back()._sampleIndex;
}

}  // namespace sensor::device_session
