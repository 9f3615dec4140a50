#pragma once
// The log file state of one registered device: its ring of the newest records while
// no file is open, and the file writer while one is. Records may arrive from any
// thread while another opens or closes the file, so every field sits behind a lock.
#include "sensor/base/trace_log/log_file_writer.h"
#include "sensor/base/trace_log/log_record_ring.h"
#include "kelvana/log_record.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sensor {

inline constexpr size_t PROFILE_BUFFER_CAPACITY = 2000;
// Room for about the whole count of lines of a typical length; records of any length cannot
// hold more memory than this.
inline constexpr size_t PROFILE_BUFFER_BYTES = size_t{512} << 10;
// How long the replay at opening waits for room for one buffered record.
inline constexpr std::chrono::milliseconds PROFILE_REPLAY_WAIT{1000};

class ProfileLogState {
public:
    ProfileLogState(std::string mac, size_t buffer_capacity, size_t buffer_bytes = PROFILE_BUFFER_BYTES);

    const std::string& mac() const { return _mac; }
    const std::string& logger_name() const { return _logger_name; }

    // Sends a record at `level` with `message` to the open file and returns true; while
    // the file is closed, keeps it in the ring buffer and returns false.
    bool route(int level, const std::string& message, const std::string& exc_text, LogClock::time_point created);

    // Opens `path` (the caller closed the previous file), replays the buffer into it and
    // writes the version line. Throws with the system's reason when the file cannot be set up.
    void open(const std::string& path, const std::string& version);
    // Writes what is queued, then closes; the buffer stays. Harmless when closed.
    void close();

    std::optional<std::string> path() const;
    size_t buffered() const;

    // Serialises opening and closing of this device's file across threads.
    std::mutex& open_close_mutex() { return _open_close; }

private:
    const std::string _mac;
    const std::string _logger_name;

    std::mutex _open_close;
    mutable std::mutex _mutex;  // guards everything below
    std::shared_ptr<RecordQueue> _queue;
    std::unique_ptr<LogFileWriter> _writer;
    std::optional<std::string> _path;
    LogRecordRing _buffer;
};

}  // namespace sensor
