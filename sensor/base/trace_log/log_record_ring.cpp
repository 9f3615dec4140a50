/*
 * Keeps log records in arrival order under a count bound and a byte bound, evicting from the front
 * to make room. _bytes must equal the summed footprints of the held records, so each change to
 * _records has to adjust it too. There is no lock here; threads sharing a ring must serialize
 * their calls.
 */
#include "sensor/base/trace_log/log_record_ring.h"

#include <utility>

namespace sensor {

namespace {
// Heap storage of a text beyond the string's own inline buffer.
size_t text_storage(const std::string& text) {
    const size_t inline_capacity = std::string().capacity();
    // Inline text is already counted in sizeof(LogRecord); the extra byte is the terminator.
    return text.capacity() > inline_capacity ? text.capacity() + 1 : 0;
}
}  // namespace

size_t LogRecordRing::footprint(const LogRecord& record) {
    return sizeof(LogRecord) + text_storage(record.logger) + text_storage(record.message) +
           text_storage(record.exc_text);
}

size_t LogRecordRing::push(LogRecord record) {
    if (_max_records == 0) return 1;
    // Spare capacity is given up before the cost is measured, since footprint counts capacity, not
    // length.
    record.message.shrink_to_fit();
    record.exc_text.shrink_to_fit();
    const size_t cost = footprint(record);
    // Tested before any eviction, so an oversized record does not empty the ring for nothing.
    if (cost > _max_bytes) return 1;
    size_t dropped = 0;
    while (!_records.empty() && (_records.size() >= _max_records || _bytes + cost > _max_bytes)) {
        pop_front();
        ++dropped;
    }
    _bytes += cost;
    _records.push_back(std::move(record));
    return dropped;
}

std::optional<LogRecord> LogRecordRing::pop_front() {
    if (_records.empty()) return std::nullopt;
    // Measured before the move, which would leave the texts without their storage and make the
    // footprint too small.
    _bytes -= footprint(_records.front());
    LogRecord record = std::move(_records.front());
    _records.pop_front();
    return record;
}

std::deque<LogRecord> LogRecordRing::take_all() {
    _bytes = 0;
    return std::exchange(_records, {});
}

void LogRecordRing::clear() {
    _records.clear();
    _bytes = 0;
}

}  // namespace sensor
