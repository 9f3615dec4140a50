#pragma once
// What a lost link cost a stream, said on the first batch of each kind once the stream is
// restored: its sample indices begin at 0 again, so only the samples' absolute times tell how
// long nothing came. The application reads it from the batch (SignalBatch::_gapSec,
// `_gapSampleCount`).
#include <atomic>
#include <cstdint>
#include <map>

#include "kelvana/signal_batch.h"

namespace sensor::device_session {

class StreamGaps {
public:
    // The stream was interrupted (its link lost, or the worker ended while it ran). Any thread.
    void mark_interrupted() { _interruptions.fetch_add(1); }

    // On the one thread that hands batches to the application, in their order. The first
    // batch of a kind that starts a new stream (its first index not beyond the last one seen)
    // after an interruption gets the gap; batches of the old stream still on their way do not.
    void annotate(SignalBatch& batch);

private:
    struct Kind {
        double last_time = 0.0;       // absolute time of the last sample seen (channel 0)
        int64_t last_index = -1;
        uint64_t interruptions = 0;   // the count this kind has answered for
    };
    std::atomic<uint64_t> _interruptions{0};
    std::map<SignalKind, Kind> _kinds;  // the data thread's only
};

}  // namespace sensor::device_session
