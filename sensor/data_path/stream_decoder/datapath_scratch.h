#pragma once
// Storage the data path keeps between packages so that, once warmed up, decoding and
// delivering a package allocates nothing: the batches of one cut, idle queue-entry
// vectors, idle channel-list vectors, the list handed to the data callback and the
// storage of the last notification taken off the raw queue.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kelvana/sample.h"

namespace sensor {

class SignalBatch;

struct DataPathScratch {
    static constexpr size_t kIdleEntries = 32;
    std::vector<std::shared_ptr<SignalBatch>> cut;
    std::vector<std::vector<std::vector<uint8_t>>> idle_entries;
    std::vector<std::vector<Sample>> spare_channel_lists;
    std::vector<std::shared_ptr<SignalBatch>> delivered;
    bool delivering = false;  // `delivered` is with the data callback right now
    std::vector<uint8_t> done_notification;  // handled; goes back to the raw queue as a spare
    std::vector<double> row_times;  // the sample time of each row of the package being unpacked
};

}  // namespace sensor
