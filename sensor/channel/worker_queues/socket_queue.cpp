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
#include <cstring>
#include <stdexcept>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "kelvana/trace_log.h"
#include "sensor/channel/worker_queues/channel_message.h"

namespace sensor {
namespace {
constexpr std::string_view TAG = "WorkerQueue";

// Credit bytes are all ones; several go out in one send.
constexpr std::array<std::uint8_t, 256> kCreditBytes = [] {
    std::array<std::uint8_t, 256> bytes{};
    bytes.fill(1);
    return bytes;
}();

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Pause before the reading thread retries credit a writable socket refused.
constexpr std::chrono::milliseconds kCreditRetryPause{1};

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

// ---- writer -------------------------------------------------------------------------------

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

// ---- reader -------------------------------------------------------------------------------

SocketQueueReader::SocketQueueReader(int fd, std::size_t maxsize, std::uint32_t max_frame_bytes,
                                     std::string thread_name, std::size_t max_buffered_bytes, ReaderDrive drive)
    : _maxsize(maxsize),
      _max_frame_bytes(max_frame_bytes),
      _max_buffered_bytes(max_buffered_bytes),
      _fd(fd),
      _drive(drive),
      _inbox(kReadChunkBytes),
      _credit_batch(std::max<std::size_t>(1, maxsize / 8)) {
    if (_drive != ReaderDrive::own_thread) return;
    _thread = DaemonThread(std::move(thread_name), [this] { read_loop(); });
}

SocketQueueReader::~SocketQueueReader() {
    close();
    ::close(_fd);
}

void SocketQueueReader::close() {
    {
        std::lock_guard lock(_mutex);
        if (_closed) return;
        _closed = true;
    }
    _taken.notify_all();
    ::shutdown(_fd, SHUT_RDWR);  // wakes the reading thread (or the owner's wait) and tells the writer
    _thread.join();
    _arrived.notify_all();
    ring();
}

bool SocketQueueReader::set_arrival_hook(std::function<void()> hook) {
    std::lock_guard lock(_mutex);
    _arrival_hook = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    return true;
}

int SocketQueueReader::readable_descriptor() const { return _drive == ReaderDrive::by_owner ? _fd : -1; }

bool SocketQueueReader::wants_writable() const { return _drive == ReaderDrive::by_owner && credits_refused(); }

// Outside the lock, so the hook may look at this reader.
void SocketQueueReader::ring() const {
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard lock(_mutex);
        hook = _arrival_hook;
    }
    if (hook) (*hook)();
}

void SocketQueueReader::mark_ended() {
    {
        std::lock_guard lock(_mutex);
        _eof = true;
        _arrived.notify_all();
    }
    ring();
}

// Every whole frame received so far goes to the entries, while under the byte limit.
SocketQueueReader::Cut SocketQueueReader::cut_frames() {
    std::size_t held_entries = 0, held_bytes = 0;
    {
        // The owner only ever lowers these counts, so they are safe to go by.
        std::lock_guard lock(_mutex);
        held_entries = _items.size();
        held_bytes = _buffered_bytes;
    }
    std::vector<Item>& arrived = _cut;
    arrived.clear();
    std::size_t undecodable = 0;
    bool over_limit = false, bad_length = false;
    while (_inbox_end - _inbox_begin >= kFrameHeaderBytes) {
        if (held_entries + arrived.size() > 0 && held_bytes >= _max_buffered_bytes) {
            over_limit = true;
            break;
        }
        const auto len = frame_body_length(
            std::span<const std::uint8_t, kFrameHeaderBytes>(_inbox.data() + _inbox_begin, kFrameHeaderBytes),
            _max_frame_bytes);
        if (!len) {
            bad_length = true;
            break;
        }
        if (_inbox_end - _inbox_begin - kFrameHeaderBytes < *len) break;
        const std::span<const std::uint8_t> body(_inbox.data() + _inbox_begin + kFrameHeaderBytes, *len);
        _inbox_begin += kFrameHeaderBytes + *len;
        auto msg = take_channel_message(body, _batch_frame_storage);
        if (!msg) {
            TraceLog::e(TAG, "undecodable frame dropped");
            ++undecodable;  // the writer spent a credit on it
            continue;
        }
        arrived.push_back({std::move(*msg), *len});
        held_bytes += *len;
    }
    bool over_bound = false;
    if (!arrived.empty()) {
        {
            std::lock_guard lock(_mutex);
            for (auto& item : arrived) {
                if (_items.size() >= _maxsize) {
                    over_bound = true;
                    break;
                }
                _buffered_bytes += item.frame_bytes;
                _items.push_back(std::move(item));
            }
            _arrived.notify_all();
        }
        arrived.clear();  // an entry over the bound, with its frame's storage
        // Once for everything this read brought; an owner that reads for itself needs no call.
        if (_drive == ReaderDrive::own_thread) ring();
    }
    if (undecodable > 0) give_credits(undecodable);  // the writer spent a credit on each
    if (over_bound) {
        TraceLog::e(TAG, "peer exceeded the channel bound, closing channel");
        ::shutdown(_fd, SHUT_RDWR);
        return Cut::cut_off;
    }
    if (bad_length) {
        // The stream cannot be resynchronised after a bad length: cut the peer off.
        TraceLog::e(TAG, "frame length out of range, closing channel");
        ::shutdown(_fd, SHUT_RDWR);
        return Cut::cut_off;
    }
    return over_limit ? Cut::hold : Cut::read_more;
}

// Keeps the start of an unfinished frame and makes room for the whole of it; the room left.
std::size_t SocketQueueReader::make_room() {
    if (_inbox_begin > 0) {
        std::memmove(_inbox.data(), _inbox.data() + _inbox_begin, _inbox_end - _inbox_begin);
        _inbox_end -= _inbox_begin;
        _inbox_begin = 0;
    }
    std::size_t room = kReadChunkBytes;
    if (_inbox_end >= kFrameHeaderBytes) {
        // Checked by cut_frames already.
        const auto len = frame_body_length(std::span<const std::uint8_t, kFrameHeaderBytes>(_inbox.data(), kFrameHeaderBytes),
                                           _max_frame_bytes);
        room = std::max(room, kFrameHeaderBytes + std::size_t(len.value_or(0)));
    }
    if (_inbox.size() != room && _inbox_end <= room) {
        _inbox.resize(room);
        _inbox.shrink_to_fit();  // back to a chunk after a large frame
    }
    return _inbox.size() - _inbox_end;
}

void SocketQueueReader::read_loop() {
    for (;;) {
        {
            std::unique_lock lock(_mutex);
            _taken.wait(lock, [&] { return _closed || _items.empty() || _buffered_bytes < _max_buffered_bytes; });
            if (_closed) break;
        }
        const Cut cut = cut_frames();
        if (cut == Cut::cut_off) break;
        if (cut == Cut::hold) continue;
        const std::size_t room = make_room();
        if (credits_refused()) {
            // Sent as soon as the writer's socket has room again, not only with the next frame.
            pollfd pfd{_fd, POLLIN | POLLOUT, 0};
            (void)::poll(&pfd, 1, -1);
            if (pfd.revents & POLLOUT) retry_refused_credits();
            if (!(pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
                if (credits_refused()) std::this_thread::sleep_for(kCreditRetryPause);  // no hot loop if memory ran short
                continue;
            }
        }
        const ssize_t n = ::recv(_fd, _inbox.data() + _inbox_end, room, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        _inbox_end += static_cast<std::size_t>(n);
    }
    mark_ended();
}

// The same steps as the reading thread's, without waiting: a short read means the socket
// held no more (a later arrival makes it readable again).
bool SocketQueueReader::take_in() {
    if (_drive != ReaderDrive::by_owner) return false;
    std::lock_guard inbox(_inbox_mutex);
    if (_owner_receives) {
        // Frames left uncut at the byte limit are cut as the owner takes entries.
        if (!_inbox_ended && cut_frames() == Cut::cut_off) {
            _inbox_ended = true;
            mark_ended();
        }
        return false;
    }
    bool drained = false;
    while (!_inbox_ended) {
        {
            std::lock_guard lock(_mutex);
            if (_closed) return false;
            if (!_items.empty() && _buffered_bytes >= _max_buffered_bytes) return true;
        }
        const Cut cut = cut_frames();
        if (cut == Cut::hold) return true;
        if (cut == Cut::cut_off) break;
        if (drained) return false;
        const std::size_t room = make_room();
        const ssize_t n = ::recv(_fd, _inbox.data() + _inbox_end, room, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block(errno)) return false;
        if (n <= 0) break;
        _inbox_end += static_cast<std::size_t>(n);
        drained = static_cast<std::size_t>(n) < room;
    }
    if (!_inbox_ended) {
        _inbox_ended = true;
        mark_ended();
    }
    return false;
}

void SocketQueueReader::receive_through_owner() {
    if (_drive != ReaderDrive::by_owner) return;
    std::lock_guard inbox(_inbox_mutex);
    _owner_receives = true;
}

void SocketQueueReader::keep_batch_frames(std::shared_ptr<FrameBuffers> storage) {
    if (_drive != ReaderDrive::by_owner) return;  // its thread cuts frames without the inbox lock
    std::lock_guard inbox(_inbox_mutex);
    _batch_frame_storage = std::move(storage);
}

void SocketQueueReader::take_in_received(std::span<const std::uint8_t> bytes, bool ended) {
    std::lock_guard inbox(_inbox_mutex);
    if (_inbox_ended) return;
    {
        std::lock_guard lock(_mutex);
        if (_closed) return;
    }
    retry_refused_credits();
    Cut cut = cut_frames();
    while (cut != Cut::cut_off && !bytes.empty()) {
        std::size_t room = make_room();
        if (room == 0) {  // held at the byte limit: the bytes are read already and wait here
            _inbox.resize(_inbox_end + bytes.size());
            room = bytes.size();
        }
        const std::size_t n = std::min(room, bytes.size());
        std::memcpy(_inbox.data() + _inbox_end, bytes.data(), n);
        _inbox_end += n;
        bytes = bytes.subspan(n);
        cut = cut_frames();
    }
    if (cut == Cut::cut_off || ended) {
        _inbox_ended = true;
        mark_ended();
    }
}

bool SocketQueueReader::credits_refused() const {
    std::lock_guard lock(_credit_mutex);
    return _credit_refused;
}

void SocketQueueReader::give_credits(std::size_t count) {
    std::lock_guard lock(_credit_mutex);
    _owed_credits += count;
    // While refused, only a sign of room tries again: each try would be a failing call.
    if (!_credit_refused && _owed_credits >= _credit_batch) send_owed_credits_locked();
}

void SocketQueueReader::retry_refused_credits() {
    std::lock_guard lock(_credit_mutex);
    if (!_credit_refused) return;
    _credit_refused = false;
    send_owed_credits_locked();
}

// Never waits: the writer takes credit in only when it needs room, so its socket may be full
// of earlier credit; what does not fit is kept for when the socket has room.
void SocketQueueReader::send_owed_credits_locked() {
    while (_owed_credits > 0) {
        const std::size_t count = std::min(_owed_credits, kCreditBytes.size());
        const ssize_t n = ::send(_fd, kCreditBytes.data(), count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            _owed_credits -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) {
            _owed_credits = 0;  // the writer has gone and needs no credit; read_loop sees the end
            return;
        }
        // A full socket, or no memory for the send just now: kept, never lost.
        _credit_refused = true;
        return;
    }
}

std::optional<QueueMessage> SocketQueueReader::take_locked(std::unique_lock<std::mutex>& lock) {
    Item item = _items.pop_front();
    _buffered_bytes -= item.frame_bytes;
    lock.unlock();
    _taken.notify_one();
    give_credits(1);
    if (item.msg.frame) return item.msg.decoded();
    return std::move(item.msg.json);
}

std::optional<QueueMessage> SocketQueueReader::try_get() {
    take_in();
    std::unique_lock lock(_mutex);
    if (_items.empty()) return std::nullopt;
    return take_locked(lock);
}

std::vector<QueueMessage> SocketQueueReader::try_get_many(std::size_t max) {
    std::vector<ChannelMessage> taken;
    take_many(taken, max);
    std::vector<QueueMessage> out;
    out.reserve(taken.size());
    for (auto& msg : taken) out.push_back(msg.frame ? msg.decoded() : std::move(msg.json));
    return out;
}

void SocketQueueReader::take_many(std::vector<ChannelMessage>& into, std::size_t max) {
    take_in();
    std::size_t count = 0;
    {
        std::lock_guard lock(_mutex);
        for (; count < max && !_items.empty(); ++count) {
            Item item = _items.pop_front();
            _buffered_bytes -= item.frame_bytes;
            into.push_back(std::move(item.msg));
        }
    }
    if (count == 0) return;
    _taken.notify_one();
    give_credits(count);  // one send for all of them
}

std::optional<QueueMessage> SocketQueueReader::get(std::chrono::milliseconds timeout) {
    if (_drive == ReaderDrive::by_owner) return get_by_owner(timeout);
    std::unique_lock lock(_mutex);
    _arrived.wait_for(lock, timeout, [&] { return !_items.empty() || _eof || _closed; });
    if (_items.empty()) return std::nullopt;
    return take_locked(lock);
}

std::optional<QueueMessage> SocketQueueReader::get_by_owner(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const bool more = take_in();
        {
            std::unique_lock lock(_mutex);
            if (!_items.empty()) return take_locked(lock);
            if (_eof || _closed) return std::nullopt;
        }
        if (more) continue;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd pfd{_fd, static_cast<short>(POLLIN | (wants_writable() ? POLLOUT : 0)), 0};
        (void)::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
        if (pfd.revents & POLLOUT) retry_refused_credits();
        if (pfd.revents == POLLOUT && wants_writable()) std::this_thread::sleep_for(kCreditRetryPause);  // no hot loop
    }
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
