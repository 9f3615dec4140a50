/*
 * Drains queued log records into one append-mode file from a dedicated thread. offer_record gives
 * up at once on a full queue, while run takes entries in turn, formats them and flushes each line.
 * The constructor opens the file before starting the thread; stop queues a stop entry, joins and
 * only then closes, so the thread cannot touch a closed file.
 */
#include "sensor/trace_log/log_file_writer.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace sensor {
namespace {

std::atomic<int> g_live_writers{0};
std::atomic<bool> g_fail_start{false};

// How long one attempt to queue the stop request waits before trying again; the
// writer keeps draining meanwhile, so the request always gets in.
constexpr auto kStopRetry = std::chrono::milliseconds(50);
constexpr auto kIdleWait = std::chrono::hours(1);

}  // namespace

bool offer_record(RecordQueue& queue, LogRecord record) { return queue.try_put(QueuedRecord{std::move(record)}); }

LogFileWriter::LogFileWriter(const std::string& path, std::shared_ptr<RecordQueue> queue)
    : _path(path), _queue(std::move(queue)) {
    _file = std::fopen(path.c_str(), "ae");
    if (!_file) {
        // Saved first, because building the message may overwrite errno.
        const int err = errno;
        throw std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
    }
    try {
        if (g_fail_start.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        _thread = std::thread([this] { run(); });
        ++g_live_writers;
    } catch (const std::system_error&) {
        // A constructor that throws gets no destructor call, so the file has to be closed here.
        std::fclose(_file);
        _file = nullptr;
        throw;
    }
}

LogFileWriter::~LogFileWriter() { stop(); }

void LogFileWriter::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop.
    if (!_thread.joinable()) return;
    while (!_queue->put(QueuedRecord{LogRecord{}, true}, kStopRetry)) {
    }
    _thread.join();
    --g_live_writers;
    std::fclose(_file);
    _file = nullptr;
}

void LogFileWriter::run() {
    for (;;) {
        std::optional<QueuedRecord> item = _queue->get(kIdleWait);
        // An idle hour brings no item and just starts another wait.
        if (!item) continue;
        if (item->stop) break;
        const std::string line = format_log_line(item->record);
        // A failed write loses this record only.
        if (std::fwrite(line.data(), 1, line.size(), _file) == line.size()) std::fflush(_file);
        else std::clearerr(_file);
    }
}

namespace detail {
int live_writer_count() { return g_live_writers.load(); }
void fail_writer_start_for_tests(bool fail) { g_fail_start.store(fail); }
}  // namespace detail

}  // namespace sensor
