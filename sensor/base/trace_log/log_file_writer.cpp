#include "sensor/base/trace_log/log_file_writer.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <cstdio>

#include "sensor/base/trace_log/trace_log_state.h"

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <filesystem>

#include "sensor/base/platform_os/utf8_path.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sensor/base/peer_write/peer_write.h"
#endif

namespace sensor {
namespace {

std::atomic<int> g_live_writers{0};
std::atomic<bool> g_fail_start{false};

// How long one attempt to queue the stop request waits before trying again; the
// writer keeps draining meanwhile, so the request always gets in.
constexpr auto kStopRetry = std::chrono::milliseconds(50);
constexpr auto kIdleWait = std::chrono::hours(1);
// How often a writer that is writing looks whether its file still has a name.
constexpr auto kLinkCheckInterval = std::chrono::seconds(1);

#ifdef _WIN32
// Append-only access: each write lands whole at the end of the file, as O_APPEND does, even
// beside the other process's writes. Shared for reading, writing and deleting, so that the
// other process, a viewer or a clean-up is not refused. Returns a C runtime descriptor, or
// -1 with errno set as the C library would.
int open_append(const std::string& path) {
    const std::filesystem::path file = path_from_utf8(path);
    const HANDLE handle = ::CreateFileW(file.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        std::error_code ec;
        // Windows refuses a folder as "access denied"; Linux says what it is.
        if (error == ERROR_ACCESS_DENIED && std::filesystem::is_directory(file, ec)) {
            errno = EISDIR;
        } else {
            const auto condition = std::system_category().default_error_condition(static_cast<int>(error));
            errno = condition.category() == std::generic_category() ? condition.value() : EIO;
        }
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

ssize_t write_file(int fd, const void* data, size_t size) {
    const unsigned chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
    return ::_write(fd, data, chunk);
}

void close_file(int fd) { ::_close(fd); }

// Deleted while open: Windows keeps the name until the last handle goes, marked for deletion.
bool file_removed(int fd) {
    FILE_STANDARD_INFO info{};
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    return ::GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info) &&
           (info.DeletePending || info.NumberOfLinks == 0);
}
#else
int open_append(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666); }
ssize_t write_file(int fd, const void* data, size_t size) { return write_to_peer(fd, data, size); }
void close_file(int fd) { ::close(fd); }
bool file_removed(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink == 0;
}
#endif

}  // namespace

bool offer_record(RecordQueue& queue, LogRecord record) { return queue.try_put(QueuedRecord{std::move(record)}); }

LogFileWriter::LogFileWriter(const std::string& path, std::shared_ptr<RecordQueue> queue)
    : _path(path), _queue(std::move(queue)), _next_link_check(std::chrono::steady_clock::now()) {
    _fd = open_append(path);
    if (_fd < 0) {
        const int err = errno;
        throw std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
    }
    try {
        if (g_fail_start.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        _thread = std::thread([this] { run(); });
        ++g_live_writers;
    } catch (const std::system_error&) {
        close_file(_fd);
        _fd = -1;
        throw;
    }
}

LogFileWriter::~LogFileWriter() { stop(); }

void LogFileWriter::stop() {
    if (!_thread.joinable()) return;
    while (!_queue->put(QueuedRecord{LogRecord{}, true}, kStopRetry)) {
    }
    _thread.join();
    --g_live_writers;
    close_file(_fd);
    _fd = -1;
}

void LogFileWriter::write_line(const std::string& line) {
    // One write per line keeps it whole beside the other process's lines. Only a full
    // disk or a signal cuts a write short; the rest then follows, and a failure loses
    // this record only (a log path that is a FIFO whose reader left fails each write,
    // without a SIGPIPE).
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write_file(_fd, line.data() + done, line.size() - done);
        if (n > 0) done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else {
            report_failure(n < 0 ? std::strerror(errno) : "nothing was written");
            return;
        }
    }
}

void LogFileWriter::check_still_linked() {
    const auto now = std::chrono::steady_clock::now();
    if (_failure_reported || now < _next_link_check) return;
    _next_link_check = now + kLinkCheckInterval;
    if (file_removed(_fd)) report_failure("the file was removed");
}

void LogFileWriter::report_failure(const std::string& reason) {
    if (_failure_reported) return;
    _failure_reported = true;
    const std::string text = "Log file is not being written, its later lines are lost: " + _path + " (" + reason + ")";
    std::fprintf(stderr, "kelvana: %s\n", text.c_str());
    // Queued without waiting; on this file's own queue it is simply lost with the rest.
    trace_log_detail::log_main(LEVEL_ERROR, "[TraceLog] " + text);
}

void LogFileWriter::run() {
    for (;;) {
        std::optional<QueuedRecord> item = _queue->get(kIdleWait);
        if (!item) continue;
        if (item->stop) break;
        write_line(format_log_line(item->record));
        check_still_linked();
    }
}

namespace detail {
int live_writer_count() { return g_live_writers.load(); }
void fail_writer_start_for_tests(bool fail) { g_fail_start.store(fail); }
}  // namespace detail

}  // namespace sensor
