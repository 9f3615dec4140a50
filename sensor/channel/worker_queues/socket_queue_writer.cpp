// The writing end of the socket channel: credit accounting and sending whole frames.
#include "sensor/channel/worker_queues/socket_queue.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "sensor/channel/worker_queues/socket_queue_internal.h"

namespace sensor {
namespace {
using socket_queue_detail::would_block;

// What the kernel charges against a stream socket's send buffer for `len` bytes sent at once,
// reckoned high. An AF_UNIX stream send cuts its bytes into buffers of at most half the send
// buffer (and about 36 KiB), each charged its data, its head rounded up to an allocator size
// (up to twice a small one) and its bookkeeping: 10 bytes alone cost 768, 1000 cost 2304,
// 5000 cost 6400 (Linux 6.x). The kernel takes a buffer while its charge so far is below the
// send buffer, so a send reckoned within the room goes whole.
std::size_t reckoned_charge(std::size_t len, std::size_t send_buffer) {
    constexpr std::size_t kSmallOverhead = 1024;  // head rounding and bookkeeping of a small buffer
    constexpr std::size_t kLargeOverhead = 8704;  // a page-rounded head and tail and bookkeeping
    const std::size_t per_buffer = std::clamp<std::size_t>(send_buffer / 2, 1024, 32 * 1024) - 64;
    const std::size_t buffers = len / per_buffer + 1;
    return len + std::min(len + buffers * kSmallOverhead, buffers * kLargeOverhead);
}

std::size_t send_buffer_size(int fd) {
    int size = 0;
    socklen_t size_len = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &size_len) != 0 || size < 0) return 0;
    return static_cast<std::size_t>(size);
}

}  // namespace

SocketQueueWriter::SocketQueueWriter(int fd, std::size_t maxsize)
    : _maxsize(maxsize), _fd(fd), _send_buffer(send_buffer_size(fd)), _credits(maxsize) {}

SocketQueueWriter::~SocketQueueWriter() {
    close();
    ::close(_fd);
}

bool SocketQueueWriter::closed() const {
    std::lock_guard lock(_mutex);
    if (!_closed) take_in_credit_locked();
    return _closed;
}

void SocketQueueWriter::close() {
    {
        std::lock_guard lock(_mutex);
        _closed = true;
    }
    _room.notify_all();
    // Frames already sent stay readable for the other side; it then sees end of file. The
    // shut-down also wakes a writer polling for credit.
    std::call_once(_shutdown_once, [this] { ::shutdown(_fd, SHUT_RDWR); });
}

// Everything the reader has sent back so far, without waiting.
void SocketQueueWriter::take_in_credit_locked() const {
    std::uint8_t buf[512];
    for (;;) {
        const ssize_t n = ::recv(_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            // More credit than entries sent would come from a broken peer; the bound holds anyway.
            _credits = std::min(_maxsize, _credits + static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block(errno)) return;
        _closed = true;  // end of file or a broken socket: the reader has gone
        return;
    }
}

void SocketQueueWriter::wait_readable(Clock::duration limit) const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd pfd{_fd, POLLIN, 0};
    (void)::ppoll(&pfd, 1, &ts, nullptr);  // an interruption or error is looked at by the caller
}

std::size_t SocketQueueWriter::reserve(std::size_t wanted, Clock::time_point deadline) {
    std::unique_lock lock(_mutex);
    for (;;) {
        if (_credits == 0 && !_closed) take_in_credit_locked();
        if (_closed) return 0;
        if (_credits > 0) {
            const std::size_t granted = std::min(wanted, _credits);
            _credits -= granted;
            return granted;
        }
        const auto now = Clock::now();
        if (now >= deadline) return 0;
        if (_polling) {
            _room.wait_until(lock, deadline);
            continue;
        }
        _polling = true;
        lock.unlock();
        wait_readable(deadline - now);
        lock.lock();
        _polling = false;
        _room.notify_all();  // credit for the others, or one of them polls next
    }
}

void SocketQueueWriter::give_back(std::size_t credits) {
    {
        std::lock_guard lock(_mutex);
        _credits = std::min(_maxsize, _credits + credits);
    }
    _room.notify_all();
}

bool SocketQueueWriter::take_socket(bool may_wait) {
    std::unique_lock lock(_mutex);
    for (;;) {
        if (_socket_user == SocketUser::none) {
            _socket_user = SocketUser::not_waiting;
            return true;
        }
        if (!may_wait && _socket_user == SocketUser::waiting) return false;
        _socket_free.wait(lock);
    }
}

void SocketQueueWriter::let_go_of_socket() {
    {
        std::lock_guard lock(_mutex);
        _socket_user = SocketUser::none;
    }
    _socket_free.notify_all();
}

bool SocketQueueWriter::try_put(const QueueMessage& msg) {
    return put_messages(std::span(&msg, 1), Clock::now(), false) == 1;
}

bool SocketQueueWriter::put(const QueueMessage& msg, std::chrono::milliseconds timeout) {
    return put_messages(std::span(&msg, 1), Clock::now() + timeout, true) == 1;
}

std::size_t SocketQueueWriter::try_put_many(std::span<const QueueMessage> msgs) {
    return put_messages(msgs, Clock::now(), false);
}

std::size_t SocketQueueWriter::put_many(std::span<const QueueMessage> msgs, std::chrono::milliseconds timeout) {
    return put_messages(msgs, Clock::now() + timeout, true);
}

std::size_t SocketQueueWriter::try_put_frames(std::span<const EncodedFrame> frames) {
    return put_encoded(frames, Clock::now(), false);
}

std::size_t SocketQueueWriter::put_frames(std::span<const EncodedFrame> frames, std::chrono::milliseconds timeout) {
    return put_encoded(frames, Clock::now() + timeout, true);
}

std::size_t SocketQueueWriter::put_messages(std::span<const QueueMessage> msgs, Clock::time_point deadline,
                                            bool may_wait) {
    // Encoded before taking a lock: a large message must not hold up other writers.
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> frame_ends;
    frame_ends.reserve(msgs.size());
    try {
        for (const auto& msg : msgs) {
            append_frame(bytes, msg);
            frame_ends.push_back(bytes.size());
        }
    } catch (...) {
        if (frame_ends.empty()) throw;  // otherwise the ones before it still go
    }
    const std::span<const std::uint8_t> whole(bytes);
    const std::size_t whole_end = bytes.size();
    return put_until(Run{std::span(&whole, 1), std::span(&whole_end, 1), frame_ends}, deadline, may_wait);
}

std::size_t SocketQueueWriter::put_encoded(std::span<const EncodedFrame> frames, Clock::time_point deadline,
                                           bool may_wait) {
    // The run's view of the frames, kept per thread so that a put allocates nothing once warm.
    thread_local std::vector<std::span<const std::uint8_t>> pieces;
    thread_local std::vector<std::size_t> ends;
    pieces.clear();
    ends.clear();
    std::size_t end = 0;
    for (const auto& frame : frames) {
        // A frame that is not whole would break the stream for every later one.
        if (!frame_is_whole(frame.bytes)) {
            if (pieces.empty()) throw std::invalid_argument("not a whole frame");
            break;
        }
        pieces.emplace_back(frame.bytes);
        end += frame.bytes.size();
        ends.push_back(end);
    }
    return put_until(Run{pieces, ends, ends}, deadline, may_wait);
}

std::size_t SocketQueueWriter::put_until(const Run& run, Clock::time_point deadline, bool may_wait) {
    const auto frame_ends = run.frame_ends;
    // Room is a credit per entry, reserved first; the send that follows never waits for
    // credit, so another writer's send in progress is no reason to report the channel full.
    std::size_t placed = 0;
    while (placed < frame_ends.size()) {
        const std::size_t granted = reserve(frame_ends.size() - placed, deadline);
        if (granted == 0) break;
        if (!take_socket(may_wait)) {  // another writer waits on a full socket
            give_back(granted);
            break;
        }
        const std::size_t from = placed == 0 ? 0 : frame_ends[placed - 1];
        const auto run_ends = frame_ends.subspan(placed, granted);
        std::optional<std::size_t> sent;
        if (!may_wait) {
            sent = send_frames_now(run, run_ends, from);
        } else if (send_all(run, from, run_ends.back())) {
            sent = granted;
        }
        let_go_of_socket();
        if (!sent) {
            std::lock_guard lock(_mutex);
            _closed = true;
            break;
        }
        placed += *sent;
        if (*sent < granted) {  // the socket had no room for the rest
            give_back(granted - *sent);
            break;
        }
    }
    return placed;
}

long SocketQueueWriter::send_some(const Run& run, std::size_t from, std::size_t to, int flags) {
    constexpr std::size_t kMaxPieces = 64;  // a longer run goes in several sends
    std::array<iovec, kMaxPieces> iov{};
    std::size_t count = 0;
    std::size_t piece = static_cast<std::size_t>(
        std::upper_bound(run.piece_ends.begin(), run.piece_ends.end(), from) - run.piece_ends.begin());
    for (std::size_t at = from; at < to && piece < run.pieces.size() && count < kMaxPieces; ++piece) {
        const std::size_t piece_start = piece == 0 ? 0 : run.piece_ends[piece - 1];
        const std::size_t piece_to = std::min(run.piece_ends[piece], to);
        if (piece_to <= at) continue;
        iov[count++] = iovec{const_cast<std::uint8_t*>(run.pieces[piece].data() + (at - piece_start)), piece_to - at};
        at = piece_to;
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    return ::sendmsg(_fd, &msg, flags);
}

// Sends without waiting while the socket takes the bytes; once it is full, tells writers that
// do not wait (they stop waiting for the socket) and waits for the rest.
bool SocketQueueWriter::send_all(const Run& run, std::size_t from, std::size_t to) {
    std::size_t at = from;
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
    while (at < to) {
        const long n = send_some(run, at, to, flags);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block(errno) && (flags & MSG_DONTWAIT)) {
            flags = MSG_NOSIGNAL;
            {
                std::lock_guard lock(_mutex);
                _socket_user = SocketUser::waiting;
            }
            _socket_free.notify_all();
            continue;
        }
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
        _socket_charge_bound += reckoned_charge(static_cast<std::size_t>(n), _send_buffer);
    }
    return true;
}

std::optional<std::size_t> SocketQueueWriter::send_frames_now(const Run& run, std::span<const std::size_t> frame_ends,
                                                              std::size_t run_start) {
    const auto frames_within = [&](std::size_t charge) {
        const std::size_t room = _send_buffer > charge ? _send_buffer - charge : 0;
        std::size_t count = 0;
        while (count < frame_ends.size() && reckoned_charge(frame_ends[count] - run_start, _send_buffer) <= room)
            ++count;
        return count;
    };
    // The bound spares a system call per put while the reader keeps up; only a run it does not
    // leave room for looks at what the socket really holds.
    std::size_t count = frames_within(_socket_charge_bound);
    if (count < frame_ends.size()) {
        int queued = 0;
        if (::ioctl(_fd, SIOCOUTQ, &queued) != 0 || queued < 0) {
            count = frame_ends.size();  // unknown: a cut frame is finished below
        } else {
            _socket_charge_bound = static_cast<std::size_t>(queued);
            count = frames_within(_socket_charge_bound);
            // A frame too large for any room goes once the socket is empty, the rest of it waited for.
            if (count == 0 && queued == 0) count = 1;
        }
    }
    if (count == 0) return 0;
    const std::size_t len = frame_ends[count - 1] - run_start;
    std::size_t sent = 0;
    while (sent < len) {
        const long n = send_some(run, run_start + sent, run_start + len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block(errno)) break;
        if (n <= 0) return std::nullopt;
        sent += static_cast<std::size_t>(n);
        _socket_charge_bound += reckoned_charge(static_cast<std::size_t>(n), _send_buffer);
    }
    // Whole frames sent; a frame the kernel cut is finished, so the stream stays whole.
    const auto sent_ends = frame_ends.first(count);
    std::size_t whole =
        static_cast<std::size_t>(std::upper_bound(sent_ends.begin(), sent_ends.end(), run_start + sent) - sent_ends.begin());
    const std::size_t whole_end = whole == 0 ? 0 : sent_ends[whole - 1] - run_start;
    if (sent > whole_end) {
        if (!send_all(run, run_start + sent, sent_ends[whole])) return std::nullopt;
        ++whole;
    }
    return whole;
}

}  // namespace sensor
