#include "sensor/base/trace_log/startup_buffer.h"

namespace sensor {

bool StartupBufferHandler::emit(const LogRecord& record) {
    std::lock_guard lock(_mutex);
    if (!_active) return false;
    if (_capacity == 0) return true;
    if (_buffer.size() >= _capacity) _buffer.pop_front();
    _buffer.push_back(record);
    return true;
}

std::deque<LogRecord> StartupBufferHandler::deactivate_and_take() {
    std::lock_guard lock(_mutex);
    _active = false;
    return std::exchange(_buffer, {});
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
    _active = true;
}

}  // namespace sensor
