/*
 * Reads each capture only until its first data record, then reduces the members' timestamps to one
 * group origin in milliseconds.
 */
#include "sensor/worker/worker_replay/replay_group.h"

#include <algorithm>

#include "sensor/capture/capture_writer/bin_record_reader.h"

namespace sensor {

ReplayFirstTimestamps replay_first_timestamps(const std::string& path) {
    ReplayFirstTimestamps found;
    try {
        capture_writer::BinRecordReader reader(path);
        while (auto rec = reader.next()) {
            if (!found.first_record) found.first_record = rec->ts_ms;
            if (rec->record_type == capture_writer::BIN_RECORD_DATA) {
                found.first_data = rec->ts_ms;
                break;
            }
        }
    } catch (...) {
        // A read failure before the first data record also discards a first_record already found,
        // so that capture has no say in the origin.
        return {};
    }
    return found;
}

double replay_group_origin(const std::vector<ReplayFirstTimestamps>& members) {
    std::optional<uint64_t> data_origin;
    std::optional<uint64_t> record_origin;
    for (const auto& m : members) {
        // The fallback is the member's own time, so the first one seen sets the minimum: 9000,
        // then 8000, gives 8000.
        if (m.first_data) data_origin = std::min(data_origin.value_or(*m.first_data), *m.first_data);
        if (m.first_record) record_origin = std::min(record_origin.value_or(*m.first_record), *m.first_record);
    }
    return static_cast<double>(data_origin ? *data_origin : record_origin.value_or(0));
}

}  // namespace sensor
