#pragma once
// How a grouped replay finds its time zero: each member's capture is read up to its
// first data record, and the earliest first data record of the group plays first.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sensor {

struct ReplayFirstTimestamps {
    std::optional<uint64_t> first_record;  // absent: nothing readable
    std::optional<uint64_t> first_data;
};

// Never throws: a file that cannot be opened or read gives no timestamps.
ReplayFirstTimestamps replay_first_timestamps(const std::string& path);

// The earliest first data record. A member without data (which may hold only a
// configuration written hours earlier) must not delay the others, so first records
// count only when no member has data at all; 0 when nothing is known.
double replay_group_origin(const std::vector<ReplayFirstTimestamps>& members);

}  // namespace sensor
