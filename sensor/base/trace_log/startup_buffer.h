#pragma once
// Holds the common channel's records made before the first common log file opens,
// so the kit's earliest lines (scanning, backend choice) are not lost. Bounded in records
// and in bytes: a full buffer drops its oldest record.
#include "kelvana/log_record.h"
#include "sensor/base/trace_log/log_record_ring.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace sensor {

class StartupBufferHandler {
public:
    StartupBufferHandler(size_t capacity, size_t max_bytes) : _buffer(capacity, max_bytes) {}

    // Keeps `record` while collecting; false once the buffer has been handed over.
    bool emit(const LogRecord& record);

    struct Held {
        std::deque<LogRecord> records;  // oldest first
        bool overflowed = false;        // a record was dropped, or the count bound is reached
    };
    // Stops collecting and hands over everything held.
    Held deactivate_and_take();

    bool active() const;
    size_t size() const;

    // Back to collecting, empty (test reset only).
    void reset();

private:
    mutable std::mutex _mutex;
    LogRecordRing _buffer;
    bool _dropped = false;
    bool _active = true;
};

}  // namespace sensor
