#pragma once
// Storage the data path keeps between packages so that, once warmed up, decoding and
// delivering a package allocates nothing: the batches of one cut, idle queue-entry
// vectors and idle channel-list vectors.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sensor/signal_batch/sample.h"

namespace sensor {

class SignalBatch;

struct DataPathScratch {
    static constexpr size_t kIdleEntries = 8;
    std::vector<std::shared_ptr<SignalBatch>> cut;
    std::vector<std::vector<std::vector<uint8_t>>> idle_entries;
    std::vector<std::vector<Sample>> spare_channel_lists;
};

}  // namespace sensor
