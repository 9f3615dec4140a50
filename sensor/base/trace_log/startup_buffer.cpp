/*
 * Collects records until deactivate_and_take(), then refuses them. Stopping and emptying happen
 * under one lock, so a record from another thread is either handed over or refused with false,
 * never left behind.
 */
#include "sensor/base/trace_log/startup_buffer.h"

namespace sensor {

bool StartupBufferHandler::emit(const LogRecord& record) {
    std::lock_guard lock(_mutex);
    if (!_active) return false;
    // Remembered because a drop forced by the byte bound can leave fewer records than the count
    // bound.
    if (_buffer.push(record) > 0) _dropped = true;
    return true;
}

StartupBufferHandler::Held StartupBufferHandler::deactivate_and_take() {
    std::lock_guard lock(_mutex);
    _active = false;
    Held held;
    // Exactly full counts as overflowed, whether or not a record was dropped.
    held.overflowed = _dropped || (_buffer.max_records() > 0 && _buffer.size() >= _buffer.max_records());
    held.records = _buffer.take_all();
    return held;
}

bool StartupBufferHandler::active() const {
    std::lock_guard lock(_mutex);
    return _active;
}

size_t StartupBufferHandler::size() const {
    std::lock_guard lock(_mutex);
    return _buffer.size();
}

void StartupBufferHandler::reset() {
    std::lock_guard lock(_mutex);
    _buffer.clear();
    _dropped = false;
    _active = true;
}

}  // namespace sensor
