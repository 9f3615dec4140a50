/*
 * Switches one device's records between a ring in memory and a file, with the presence of a writer
 * as the switch. Without one, route() keeps the record and returns false, which makes _emit() send
 * it to the common channel too. Writer, queue and path change together under one lock, so route()
 * never sees half of an open or close.
 */
#include "sensor/base/trace_log/profile_log_state.h"

namespace sensor {

ProfileLogState::ProfileLogState(std::string mac, size_t buffer_capacity, size_t buffer_bytes)
    : _mac(std::move(mac)), _logger_name("kelvana.profile." + _mac), _buffer(buffer_capacity, buffer_bytes) {}

bool ProfileLogState::route(int level, const std::string& message, const std::string& exc_text,
                            LogClock::time_point created) {
    LogRecord record{_logger_name, level, created, message, exc_text};
    std::lock_guard lock(_mutex);
    if (_writer) {
        // A record below debug level stays out of the file but still counts as handled, so it does
        // not reach the common channel either.
        if (level >= LEVEL_DEBUG) offer_record(*_queue, std::move(record));
        return true;
    }
    _buffer.push(std::move(record));
    return false;
}

void ProfileLogState::open(const std::string& path, const std::string& version) {
    // Queue and writer are made before any member changes: if the writer's constructor throws, the
    // device stays closed with its ring untouched.
    auto queue = std::make_shared<RecordQueue>(LOG_QUEUE_MAXSIZE);
    auto writer = std::make_unique<LogFileWriter>(path, queue);

    // Held across the replay so that records other threads emit meanwhile queue up
    // behind the older buffered ones.
    std::lock_guard lock(_mutex);
    _queue = std::move(queue);
    _writer = std::move(writer);
    _path = path;
    // A put that fails ends the replay instead of waiting again for each later record, as threads
    // logging to this device are blocked meanwhile.
    while (auto held = _buffer.pop_front())
        if (!_queue->put(QueuedRecord{std::move(*held)}, PROFILE_REPLAY_WAIT)) break;
    offer_record(*_queue, LogRecord{_logger_name, LEVEL_INFO, log_now(), "kelvana version: " + version, {}});
}

void ProfileLogState::close() {
    std::unique_ptr<LogFileWriter> writer;
    {
        std::lock_guard lock(_mutex);
        writer = std::move(_writer);
        _queue.reset();
        _path.reset();
    }
    // Outside the lock: records emitted while the writer drains go to the buffer.
    if (writer) writer->stop();
}

std::optional<std::string> ProfileLogState::path() const {
    std::lock_guard lock(_mutex);
    return _path;
}

size_t ProfileLogState::buffered() const {
    std::lock_guard lock(_mutex);
    return _buffer.size();
}

}  // namespace sensor
