#pragma once
// Holds the common channel's records made before the first common log file opens,
// so the kit's earliest lines (scanning, backend choice) are not lost. Bounded: a
// full buffer drops its oldest record.
#include "kelvana/log_record.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace sensor {

class StartupBufferHandler {
public:
    explicit StartupBufferHandler(size_t capacity) : _capacity(capacity) {}

    // Keeps `record` while collecting; false once the buffer has been handed over.
    bool emit(const LogRecord& record);

    // Stops collecting and hands over everything held, oldest first.
    std::deque<LogRecord> deactivate_and_take();

    bool active() const;
    size_t size() const;
    size_t capacity() const { return _capacity; }

    // Back to collecting, empty (test reset only).
    void reset();

private:
    const size_t _capacity;
    mutable std::mutex _mutex;
    std::deque<LogRecord> _buffer;
    bool _active = true;
};

}  // namespace sensor
