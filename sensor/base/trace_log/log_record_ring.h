#pragma once
// Log records held in memory until a file can take them, oldest dropped first. Bounded in
// count and in bytes: a count alone bounds nothing when a record may be of any length.
#include "kelvana/log_record.h"

#include <cstddef>
#include <deque>
#include <optional>

namespace sensor {

class LogRecordRing {
public:
    LogRecordRing(size_t max_records, size_t max_bytes) : _max_records(max_records), _max_bytes(max_bytes) {}

    // Keeps `record`, dropping the oldest until both bounds hold. A record that alone is over
    // the byte bound is not kept. Returns how many records were dropped, `record` included.
    size_t push(LogRecord record);
    // The oldest record, taken out; absent when empty.
    std::optional<LogRecord> pop_front();
    // Everything held, oldest first; the ring is left empty.
    std::deque<LogRecord> take_all();
    bool empty() const { return _records.empty(); }
    size_t size() const { return _records.size(); }
    size_t max_records() const { return _max_records; }
    void clear();

private:
    // What one held record costs: the record and its texts' storage.
    static size_t footprint(const LogRecord& record);

    const size_t _max_records;
    const size_t _max_bytes;
    std::deque<LogRecord> _records;
    size_t _bytes = 0;
};

}  // namespace sensor
