#pragma once
// The writer of one open log file: a thread that drains a bounded record queue into
// the file, one line per record. Both processes may append to the same file, so each
// line goes out in a single append-mode write and never interleaves with another's.
// Logging threads only offer records to the queue and never wait; when the queue is
// full the new record is dropped.
// A file that stops taking lines (a full disk, a size limit, the file or its directory
// removed while open) is reported once per open file: an ERROR record on the common
// channel (the application's sink sees it) and a line on standard error. The writer goes
// on taking records, so logging threads never wait for a dead file.
#include "sensor/base/common_tools/bounded_queue.h"
#include "kelvana/log_record.h"

#include <chrono>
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
    // Reports the first failure of this file; later ones are known to the application.
    void report_failure(const std::string& reason);
    // A file removed while open takes every line without an error and keeps none.
    void check_still_linked();

    std::string _path;
    std::shared_ptr<RecordQueue> _queue;
    int _fd = -1;
    bool _failure_reported = false;  // the writer thread's own
    std::chrono::steady_clock::time_point _next_link_check;
    std::thread _thread;
};

namespace detail {
// Writer threads currently running in this process.
int live_writer_count();
// Test seam: while set, starting a writer thread fails as if the system refused it.
void fail_writer_start_for_tests(bool fail);
}  // namespace detail

}  // namespace sensor
