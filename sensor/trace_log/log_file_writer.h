#pragma once
// The writer of one open log file: a thread that drains a bounded record queue into
// the file, one line per record. Both processes may append to the same file, so each
// line goes out in a single append-mode write and never interleaves with another's.
// Logging threads only offer records to the queue and never wait; when the queue is
// full the new record is dropped.
#include "sensor/common_tools/bounded_queue.h"
#include "kelvana/log_record.h"

#include <memory>
#include <string>
#include <thread>

namespace sensor {

inline constexpr size_t LOG_QUEUE_MAXSIZE = 10000;

struct QueuedRecord {
    LogRecord record;
    bool stop = false;  // the writer's stop request, queued behind earlier records
};
using RecordQueue = BoundedQueue<QueuedRecord>;

// Puts `record` on `queue` without waiting; false (record dropped) when the queue is full.
bool offer_record(RecordQueue& queue, LogRecord record);

class LogFileWriter {
public:
    // Opens `path` for appending (created when missing) and starts the writer thread.
    // Throws std::runtime_error with the system's reason when either fails, leaving
    // nothing open and no thread running.
    LogFileWriter(const std::string& path, std::shared_ptr<RecordQueue> queue);
    ~LogFileWriter();
    LogFileWriter(const LogFileWriter&) = delete;
    LogFileWriter& operator=(const LogFileWriter&) = delete;

    // Writes every record queued before this call, ends the thread and closes the file.
    // Records queued after the request stay in the queue for the next writer.
    void stop();

    const std::string& path() const { return _path; }

private:
    void run();
    void write_line(const std::string& line);

    std::string _path;
    std::shared_ptr<RecordQueue> _queue;
    int _fd = -1;
    std::thread _thread;
};

namespace detail {
// Writer threads currently running in this process.
int live_writer_count();
// Test seam: while set, starting a writer thread fails as if the system refused it.
void fail_writer_start_for_tests(bool fail);
}  // namespace detail

}  // namespace sensor
