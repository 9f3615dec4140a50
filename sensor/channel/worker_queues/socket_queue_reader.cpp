// The reading end of the socket channel: frames off the socket, credit back to the writer.
#include "sensor/channel/worker_queues/socket_queue.h"

#include <algorithm>
#include <array>
#include <cstring>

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

using IoStatus = ChannelSocket::IoStatus;

// Pause before the reading thread retries credit a writable socket refused.
constexpr std::chrono::milliseconds kCreditRetryPause{1};

}  // namespace

SocketQueueReader::SocketQueueReader(std::shared_ptr<ChannelSocket> socket, std::size_t maxsize,
                                     std::uint32_t max_frame_bytes, std::string thread_name,
                                     std::size_t max_buffered_bytes, ReaderDrive drive)
    : _maxsize(maxsize),
      _max_frame_bytes(max_frame_bytes),
      _max_buffered_bytes(max_buffered_bytes),
      _socket(std::move(socket)),
      _drive(drive),
      _inbox(kReadChunkBytes),
      _credit_batch(std::max<std::size_t>(1, maxsize / 8)) {
    if (_drive != ReaderDrive::own_thread) return;
    _thread = DaemonThread(std::move(thread_name), [this] { read_loop(); });
}

#ifndef _WIN32
SocketQueueReader::SocketQueueReader(int fd, std::size_t maxsize, std::uint32_t max_frame_bytes,
                                     std::string thread_name, std::size_t max_buffered_bytes, ReaderDrive drive)
    : SocketQueueReader(std::make_shared<ChannelSocket>(fd), maxsize, max_frame_bytes, std::move(thread_name),
                        max_buffered_bytes, drive) {}
#endif

// The socket closes with its last owner.
SocketQueueReader::~SocketQueueReader() { close(); }

void SocketQueueReader::close() {
    {
        std::lock_guard lock(_mutex);
        if (_closed) return;
        _closed = true;
    }
    _taken.notify_all();
    _socket->refuse();  // wakes the reading thread (or the owner's wait) and tells the writer
    _thread.join();
    _arrived.notify_all();
    ring();
}

bool SocketQueueReader::set_arrival_hook(std::function<void()> hook) {
    std::lock_guard lock(_mutex);
    _arrival_hook = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    return true;
}

NativeSocket SocketQueueReader::readable_descriptor() const {
    return _drive == ReaderDrive::by_owner ? _socket->native() : kNoSocket;
}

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
    _socket->peer_finished();  // no credit goes back after the end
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
        _socket->refuse();
        return Cut::cut_off;
    }
    if (bad_length) {
        // The stream cannot be resynchronised after a bad length: cut the peer off.
        TraceLog::e(TAG, "frame length out of range, closing channel");
        _socket->refuse();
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
            const auto ready = _socket->wait(true, std::nullopt);
            if (ready.writable) retry_refused_credits();
            if (!ready.readable) {
                if (credits_refused()) std::this_thread::sleep_for(kCreditRetryPause);  // no hot loop if memory ran short
                continue;
            }
        }
        const auto got = _socket->receive(std::span(_inbox.data() + _inbox_end, room), true);
        if (got.status != IoStatus::ok) break;
        _inbox_end += got.bytes;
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
        const auto got = _socket->receive(std::span(_inbox.data() + _inbox_end, room), false);
        if (got.status == IoStatus::would_block) return false;
        if (got.status != IoStatus::ok) break;
        _inbox_end += got.bytes;
        drained = got.bytes < room;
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
        const std::span<const std::uint8_t> credit(kCreditBytes.data(), count);
        const auto sent = _socket->send(std::span(&credit, 1), false);
        if (sent.status == IoStatus::ok && sent.bytes > 0) {
            _owed_credits -= sent.bytes;
            continue;
        }
        if (sent.status == IoStatus::ended) {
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
        const auto ready = _socket->wait(wants_writable(), std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(1'000'000)));
        if (ready.writable) retry_refused_credits();
        if (ready.writable && !ready.readable && wants_writable()) std::this_thread::sleep_for(kCreditRetryPause);  // no hot loop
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
