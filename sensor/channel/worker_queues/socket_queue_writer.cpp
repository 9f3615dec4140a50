// The writing end of the socket channel: credit accounting and sending whole frames.
#include "sensor/channel/worker_queues/socket_queue.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace sensor {
namespace {
using IoStatus = ChannelSocket::IoStatus;

// What the kernel charges against a stream socket's send buffer for `len` bytes sent at once,
// reckoned high. An AF_UNIX stream send cuts its bytes into buffers of at most half the send
// buffer (and about 36 KiB), each charged its data, its head rounded up to an allocator size
// (up to twice a small one) and its bookkeeping: 10 bytes alone cost 768, 1000 cost 2304,
// 5000 cost 6400 (Linux 6.x). The kernel takes a buffer while its charge so far is below the
// send buffer, so a send reckoned within the room goes whole. (A socket whose system reports no
// send buffer size never reckons: see send_frames_now.)
std::size_t reckoned_charge(std::size_t len, std::size_t send_buffer) {
    constexpr std::size_t kSmallOverhead = 1024;  // head rounding and bookkeeping of a small buffer
    constexpr std::size_t kLargeOverhead = 8704;  // a page-rounded head and tail and bookkeeping
    const std::size_t per_buffer = std::clamp<std::size_t>(send_buffer / 2, 1024, 32 * 1024) - 64;
    const std::size_t buffers = len / per_buffer + 1;
    return len + std::min(len + buffers * kSmallOverhead, buffers * kLargeOverhead);
}

}  // namespace

SocketQueueWriter::SocketQueueWriter(std::shared_ptr<ChannelSocket> socket, std::size_t maxsize)
    : _maxsize(maxsize), _socket(std::move(socket)), _send_buffer(_socket->send_buffer_size()), _credits(maxsize) {}

#ifndef _WIN32
SocketQueueWriter::SocketQueueWriter(int fd, std::size_t maxsize)
    : SocketQueueWriter(std::make_shared<ChannelSocket>(fd), maxsize) {}
#endif

// The socket closes with its last owner.
SocketQueueWriter::~SocketQueueWriter() { close(); }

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
    std::call_once(_shutdown_once, [this] { _socket->shutdown(); });
}

void SocketQueueWriter::finish(std::chrono::milliseconds limit) {
    close();
    _socket->finish(limit);
}

// Everything the reader has sent back so far, without waiting.
void SocketQueueWriter::take_in_credit_locked() const {
    std::uint8_t buf[512];
    for (;;) {
        const auto got = _socket->receive(buf, false);
        if (got.status == IoStatus::ok) {
            // More credit than entries sent would come from a broken peer; the bound holds anyway.
            _credits = std::min(_maxsize, _credits + got.bytes);
            continue;
        }
        if (got.status == IoStatus::would_block) return;
        _closed = true;  // end of file or a broken socket: the reader has gone
        return;
    }
}

void SocketQueueWriter::wait_readable(Clock::duration limit) const {
    // An interruption or error is looked at by the caller.
    (void)_socket->wait(false, std::chrono::duration_cast<std::chrono::nanoseconds>(limit));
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

ChannelSocket::Io SocketQueueWriter::send_some(const Run& run, std::size_t from, std::size_t to, bool wait) {
    constexpr std::size_t kMaxPieces = 64;  // a longer run goes in several sends
    std::array<std::span<const std::uint8_t>, kMaxPieces> iov{};
    std::size_t count = 0;
    std::size_t piece = static_cast<std::size_t>(
        std::upper_bound(run.piece_ends.begin(), run.piece_ends.end(), from) - run.piece_ends.begin());
    for (std::size_t at = from; at < to && piece < run.pieces.size() && count < kMaxPieces; ++piece) {
        const std::size_t piece_start = piece == 0 ? 0 : run.piece_ends[piece - 1];
        const std::size_t piece_to = std::min(run.piece_ends[piece], to);
        if (piece_to <= at) continue;
        iov[count++] = run.pieces[piece].subspan(at - piece_start, piece_to - at);
        at = piece_to;
    }
    return _socket->send(std::span(iov.data(), count), wait);
}

// Sends without waiting while the socket takes the bytes; once it is full, tells writers that
// do not wait (they stop waiting for the socket) and waits for the rest.
bool SocketQueueWriter::send_all(const Run& run, std::size_t from, std::size_t to) {
    std::size_t at = from;
    bool wait = false;
    while (at < to) {
        const auto sent = send_some(run, at, to, wait);
        if (sent.status == IoStatus::would_block && !wait) {
            wait = true;
            {
                std::lock_guard lock(_mutex);
                _socket_user = SocketUser::waiting;
            }
            _socket_free.notify_all();
            continue;
        }
        if (sent.status != IoStatus::ok || sent.bytes == 0) return false;
        at += sent.bytes;
        _socket_charge_bound += reckoned_charge(sent.bytes, _send_buffer);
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
        const auto queued = _socket->queued_send_bytes();
        if (!queued) {
            count = frame_ends.size();  // unknown: a cut frame is finished below
        } else {
            _socket_charge_bound = *queued;
            count = frames_within(_socket_charge_bound);
            // A frame too large for any room goes once the socket is empty, the rest of it waited for.
            if (count == 0 && *queued == 0) count = 1;
        }
    }
    if (count == 0) return 0;
    const std::size_t len = frame_ends[count - 1] - run_start;
    std::size_t sent = 0;
    while (sent < len) {
        const auto n = send_some(run, run_start + sent, run_start + len, false);
        if (n.status == IoStatus::would_block) break;
        if (n.status != IoStatus::ok || n.bytes == 0) return std::nullopt;
        sent += n.bytes;
        _socket_charge_bound += reckoned_charge(n.bytes, _send_buffer);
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
