#pragma once
// The worker's data messages as a session's tests send them: a stream's batches and the mark
// behind its last ones.
#include <memory>
#include <vector>

#include "session_test_support.h"
#include "sensor/channel/worker_queues/batch_wire.h"
#include "tests/support/batch_fixtures.h"

namespace sensor::testing {

// `count` samples of one channel from stream index `first`, in a batch of the stream started at
// `start_sec` (how an application tells the streams apart).
inline Json stream_message(double start_sec, int64_t first, size_t count) {
    auto batch = std::make_shared<SignalBatch>(batch_fixtures::configured_batch({0}));
    batch->_channelSamples = batch_fixtures::channels({count}, first);
    batch->_startTimeSec = start_sec;
    std::vector<SignalBatchPtr> list{batch};
    return {{"type", "signal_batch"}, {"device_mac", kMac}, {"data", batches_to_wire(list)}};
}

// The mark the worker puts behind a stream's last batches; the result that ended the stream
// names its number.
inline Json stream_end_message(uint64_t end) {
    return {{"type", "stream_end"}, {"device_mac", kMac}, {"end", end}};
}

}  // namespace sensor::testing
