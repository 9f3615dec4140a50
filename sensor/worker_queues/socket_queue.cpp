/*
 * Carries a bounded message channel over a socket, with frames flowing one way and single credit
 * bytes the other. The writer starts with as many credits as it may have entries outstanding,
 * spends one per frame and waits when none is left; the reader sends one back when an entry is
 * taken or an undecodable frame is dropped. Each end runs a thread that blocks in recv and ends on
 * shutdown or end of file. The writer's bound must not exceed the reader's, or the reader closes
 * the channel.
 */
#include "sensor/worker_queues/socket_queue.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "kelvana/trace_log.h"

namespace sensor {
namespace {
constexpr std::string_view TAG = "WorkerQueue";
// The writer counts the bytes it receives and does not look at their value.
constexpr std::uint8_t kCreditByte = 1;

using Clock = std::chrono::steady_clock;

}  // namespace

// ---- writer -------------------------------------------------------------------------------

SocketQueueWriter::SocketQueueWriter(int fd, std::size_t maxsize, std::string thread_name)
    : _maxsize(maxsize), _fd(fd), _credits(maxsize) {
    _thread = std::thread([this, name = std::move(thread_name)] {
        // Linux limits a thread name to 15 characters plus the terminator and refuses a longer
        // one, so it is cut here.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        credit_loop();
    });
}

SocketQueueWriter::~SocketQueueWriter() {
    // The thread must be joined before the descriptor is released, or it could call recv on a
    // number the system has since given to something else.
    close();
    ::close(_fd);
}

bool SocketQueueWriter::closed() const {
    std::lock_guard lock(_mutex);
    return _closed;
}

void SocketQueueWriter::close() {
    // The closed flag cannot guard this: the credit thread or a failed send may have set it
    // already, and the thread would still need joining.
    std::call_once(_close_once, [this] {
        {
            std::lock_guard lock(_mutex);
            _closed = true;
        }
        _credit_arrived.notify_all();
        // Frames already sent stay readable for the other side; it then sees end of file.
        ::shutdown(_fd, SHUT_RDWR);
        if (_thread.joinable()) _thread.join();
    });
}

void SocketQueueWriter::credit_loop() {
    std::uint8_t buf[256];
    for (;;) {
        const ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(_mutex);
        if (n <= 0) {
            _closed = true;  // end of file or a broken socket: the reader has gone
            _credit_arrived.notify_all();
            return;
        }
        // One byte is one credit, and several may arrive in a single read: 3 bytes make room for 3
        // more messages.
        _credits += static_cast<std::size_t>(n);
        _credit_arrived.notify_all();
    }
}

bool SocketQueueWriter::try_put(const QueueMessage& msg) {
    // With a deadline of now, the wait still tests its condition first, so a free credit is used
    // and an empty count returns false without sleeping.
    return put_until(msg, Clock::now());
}

bool SocketQueueWriter::put(const QueueMessage& msg, std::chrono::milliseconds timeout) {
    return put_until(msg, Clock::now() + timeout);
}

bool SocketQueueWriter::put_until(const QueueMessage& msg, Clock::time_point deadline) {
    // Encoded before taking a lock: a large message must not hold up other writers.
    const auto frame = encode_frame(msg);
    // Room is a credit, reserved first; the send that follows never waits for credit, so
    // another writer's send in progress is no reason to report the channel full.
    {
        std::unique_lock lock(_mutex);
        if (!_credit_arrived.wait_until(lock, deadline, [&] { return _closed || _credits > 0; })) return false;
        if (_closed) return false;
        --_credits;
    }
    // Held for the whole frame, because send may take it in pieces and another writer's bytes in
    // between would break the framing.
    std::lock_guard send_lock(_send_mutex);
    if (send_all(frame)) return true;
    // Part of the frame may already be out, so no later frame could be read correctly; the channel
    // ends here.
    std::lock_guard lock(_mutex);
    _closed = true;
    return false;
}

bool SocketQueueWriter::send_all(const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE, which by
        // default would end the process.
        const ssize_t n = ::send(_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// ---- reader -------------------------------------------------------------------------------

SocketQueueReader::SocketQueueReader(int fd, std::size_t maxsize, std::uint32_t max_frame_bytes,
                                     std::string thread_name, std::size_t max_buffered_bytes)
    : _maxsize(maxsize), _max_frame_bytes(max_frame_bytes), _max_buffered_bytes(max_buffered_bytes), _fd(fd) {
    _thread = std::thread([this, name = std::move(thread_name)] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        read_loop();
    });
}

SocketQueueReader::~SocketQueueReader() {
    close();
    ::close(_fd);
}

// Must not be called from an arrival hook running on the reading thread, which would then be
// joining itself.
void SocketQueueReader::close() {
    {
        std::lock_guard lock(_mutex);
        if (_closed) return;
        _closed = true;
    }
    _taken.notify_all();
    ::shutdown(_fd, SHUT_RDWR);  // wakes the reading thread and tells the writer
    if (_thread.joinable()) _thread.join();
    // Waiters in get() and the hook's owner are woken last, when the thread has ended and no
    // further entry can be added.
    _arrived.notify_all();
    ring();
}

bool SocketQueueReader::set_arrival_hook(std::function<void()> hook) {
    std::lock_guard lock(_mutex);
    _arrival_hook = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    return true;
}

// Outside the lock, so the hook may look at this reader.
void SocketQueueReader::ring() const {
    // The shared copy keeps the hook alive while it runs, even if it is replaced meanwhile; a
    // replaced hook may therefore still run once more.
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard lock(_mutex);
        hook = _arrival_hook;
    }
    if (hook) (*hook)();
}

bool SocketQueueReader::read_exact(std::uint8_t* data, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = ::recv(_fd, data + got, len - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

void SocketQueueReader::read_loop() {
    std::vector<std::uint8_t> body;
    for (;;) {
        {
            std::unique_lock lock(_mutex);
            // The byte limit is tested before a frame is read, so one frame may overshoot it: with
            // a limit of 1000 and 900 buffered, a frame of 500 is still read, and the thread then
            // waits at 1400. An empty queue passes regardless, or a limit of zero would stop the
            // channel for good.
            _taken.wait(lock, [&] { return _closed || _items.empty() || _buffered_bytes < _max_buffered_bytes; });
            if (_closed) break;
        }
        std::array<std::uint8_t, kFrameHeaderBytes> header{};
        if (!read_exact(header.data(), header.size())) break;
        const auto len = frame_body_length(header, _max_frame_bytes);
        if (!len) {
            // The stream cannot be resynchronised after a bad length: cut the peer off.
            TraceLog::e(TAG, "frame length out of range, closing channel");
            ::shutdown(_fd, SHUT_RDWR);
            break;
        }
        // The buffer is reused from frame to frame, so its storage grows to the largest one seen.
        body.resize(*len);
        if (!read_exact(body.data(), body.size())) break;
        auto msg = decode_frame_body(body);
        if (!msg) {
            TraceLog::e(TAG, "undecodable frame dropped");
            give_credit();  // the writer spent a credit on it
            continue;
        }
        {
            std::lock_guard lock(_mutex);
            // A writer that keeps to its credits does not get here, since a credit goes back after
            // its entry has left the queue.
            if (_items.size() >= _maxsize) {
                TraceLog::e(TAG, "peer exceeded the channel bound, closing channel");
                ::shutdown(_fd, SHUT_RDWR);
                break;
            }
            _items.push_back({std::make_unique<QueueMessage>(std::move(*msg)), body.size()});
            _buffered_bytes += body.size();
            _arrived.notify_one();
        }
        ring();
    }
    {
        std::lock_guard lock(_mutex);
        // Set after the last entry has been queued, so at_end() cannot report the end while a
        // message is still on its way in.
        _eof = true;
        _arrived.notify_all();
    }
    ring();
}

void SocketQueueReader::give_credit() {
    std::lock_guard lock(_credit_mutex);
    // A writer that has gone no longer needs credit; the failure is seen by read_loop.
    (void)::send(_fd, &kCreditByte, 1, MSG_NOSIGNAL);
}

// The caller holds the lock and has checked that an entry is there. The entry is removed before
// its credit is sent, so the slot is free by the time the writer can fill it; the lock is dropped
// first to keep the send from blocking other users of the queue.
std::optional<QueueMessage> SocketQueueReader::take_locked(std::unique_lock<std::mutex>& lock) {
    Item item = std::move(_items.front());
    _items.pop_front();
    _buffered_bytes -= item.frame_bytes;
    lock.unlock();
    _taken.notify_one();
    give_credit();
    return std::move(*item.msg);
}

std::optional<QueueMessage> SocketQueueReader::try_get() {
    std::unique_lock lock(_mutex);
    if (_items.empty()) return std::nullopt;
    return take_locked(lock);
}

std::optional<QueueMessage> SocketQueueReader::get(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    _arrived.wait_for(lock, timeout, [&] { return !_items.empty() || _eof || _closed; });
    // Entries are tested rather than the end flags, so messages queued before the end are still
    // handed out.
    if (_items.empty()) return std::nullopt;
    return take_locked(lock);
}

bool SocketQueueReader::at_end() const {
    std::lock_guard lock(_mutex);
    return (_eof || _closed) && _items.empty();
}

std::size_t SocketQueueReader::size() const {
    std::lock_guard lock(_mutex);
    return _items.size();
}

}  // namespace sensor
