#pragma once
// One channel over a private stream socket shared by two processes (channel_socket.h).
//
// The writing end sends frames (frame_codec.h). The reading end runs a thread that takes
// frames off the socket as they come, so the writer never stalls on the socket itself, and
// gives one credit byte back for every entry its owner takes. The writer starts with
// `maxsize` credits and spends one per entry, so the bound holds by entry count across the
// two processes. End of file in either direction means the other process has gone.
//
// Credit goes back an eighth of the bound at a time (credit_batch()), not per take: a send
// per take was a system call per wake-up of the reading side. Held-back credit is always
// less than a batch, so a writer that has run out of credit has the reader holding a full
// batch's worth of taken entries or more, and gets it: it never waits on credit held back.
// It may find up to a batch less room than the bound until the reader takes more.
//
// Wake-ups are what this channel costs, so it avoids them: credit bytes wait in the writer's
// socket until a put runs out of credit (no thread of the writer's own reads them), and the
// reading thread takes whatever has arrived in one read, cutting every whole frame out of it
// and signalling its owner once for all of them. A reader can also go without a thread
// (ReaderDrive::by_owner): it then takes in what has arrived whenever it is read from, and an
// owner with an event loop waits on its socket directly, saving the thread's hop.
//
// A put that does not wait (try_put, try_put_many) never waits on the socket either: its
// caller may serve other work (the worker's device loop serves every device). It sends only
// the whole frames the socket has room for now and gives back the credit of the rest, so a
// reader that falls behind makes it place fewer, not stall. A frame is never left half
// sent: the room is known before the send, and a frame the kernel still cuts (it charges
// more per buffer than reckoned) has just its remainder sent, waiting if need be.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/base/common_tools/fifo_ring.h"
#include "sensor/channel/worker_queues/channel_socket.h"
#include "sensor/channel/worker_queues/channel_message.h"
#include "sensor/channel/worker_queues/frame_codec.h"
#include "sensor/channel/worker_queues/message_queue.h"

namespace sensor {

// Bytes of received entries a reader holds before it stops reading the socket until its owner
// takes some: the entry bound alone would let a peer park 16 MiB frames by the thousand.
inline constexpr std::size_t kDefaultMaxBufferedBytes = 64u * 1024u * 1024u;
// Bytes the reading thread asks the socket for at once (a larger frame gets room of its own).
inline constexpr std::size_t kReadChunkBytes = 64u * 1024u;

enum class ReaderDrive {
    own_thread,  // a thread reads the socket as frames come
    // The socket is read when the owner takes entries (see readable_descriptor). A waiting put
    // of the writer then waits in its send once the socket is full, so the owner must read
    // whenever the descriptor turns readable, also when it routes nothing any more.
    by_owner,
};

class SocketQueueWriter final : public QueueWriter {
public:
    // Takes one end of the channel's socket.
    SocketQueueWriter(std::shared_ptr<ChannelSocket> socket, std::size_t maxsize);
#ifndef _WIN32
    // Takes ownership of `fd`, one end of a SOCK_STREAM socketpair.
    SocketQueueWriter(int fd, std::size_t maxsize);
#endif
    ~SocketQueueWriter() override;
    SocketQueueWriter(const SocketQueueWriter&) = delete;
    SocketQueueWriter& operator=(const SocketQueueWriter&) = delete;

    bool try_put(const QueueMessage& msg) override;
    bool put(const QueueMessage& msg, std::chrono::milliseconds timeout) override;
    std::size_t try_put_many(std::span<const QueueMessage> msgs) override;
    std::size_t put_many(std::span<const QueueMessage> msgs, std::chrono::milliseconds timeout) override;
    // Several frames go out in one send, each from its own storage (no copy).
    std::size_t try_put_frames(std::span<const EncodedFrame> frames) override;
    std::size_t put_frames(std::span<const EncodedFrame> frames, std::chrono::milliseconds timeout) override;
    // Also takes in waiting credit without blocking, so it turns true once the reader has gone.
    bool closed() const override;
    void close() override;
    // Closes, then waits up to `limit` for the reader to have taken everything and ended (see
    // ChannelSocket::finish): for a process about to end without destroying its channels.
    void finish(std::chrono::milliseconds limit);
    std::size_t maxsize() const override { return _maxsize; }

private:
    using Clock = std::chrono::steady_clock;
    // A run of frames laid end to end over one or more pieces of memory, sent with one sendmsg:
    // offsets count from the run's start.
    struct Run {
        std::span<const std::span<const std::uint8_t>> pieces;
        std::span<const std::size_t> piece_ends;  // where each piece ends
        std::span<const std::size_t> frame_ends;  // where each frame ends
    };
    std::size_t put_messages(std::span<const QueueMessage> msgs, Clock::time_point deadline, bool may_wait);
    std::size_t put_encoded(std::span<const EncodedFrame> frames, Clock::time_point deadline, bool may_wait);
    // `may_wait` false: no wait on credit past `deadline` nor on the socket (see above).
    std::size_t put_until(const Run& run, Clock::time_point deadline, bool may_wait);
    std::size_t reserve(std::size_t wanted, Clock::time_point deadline);
    void give_back(std::size_t credits);
    void take_in_credit_locked() const;
    void wait_readable(Clock::duration limit) const;
    // The socket for one run of frames; one that does not wait gets it only from writers
    // that do not wait either (those hold it briefly), false otherwise.
    bool take_socket(bool may_wait);
    void let_go_of_socket();
    // One send of the run's bytes [from, to): what it did.
    ChannelSocket::Io send_some(const Run& run, std::size_t from, std::size_t to, bool wait);
    // The run's bytes [from, to), waiting for room once the socket is full.
    bool send_all(const Run& run, std::size_t from, std::size_t to);
    // Sends the leading frames of `frame_ends` (a part of the run's, starting at `run_start`)
    // the socket has room for now, each whole; the count sent, or nothing when the socket failed.
    std::optional<std::size_t> send_frames_now(const Run& run, std::span<const std::size_t> frame_ends,
                                               std::size_t run_start);

    const std::size_t _maxsize;
    const std::shared_ptr<ChannelSocket> _socket;
    const std::size_t _send_buffer;  // the socket's SO_SNDBUF, in the kernel's charge for buffers
    mutable std::mutex _mutex;   // guards the fields below
    std::condition_variable _room;  // the polling writer is done, or the channel closed
    // One run of frames on the socket at a time: who sends one now.
    enum class SocketUser { none, not_waiting, waiting };
    SocketUser _socket_user = SocketUser::none;
    std::condition_variable _socket_free;
    // Never below the kernel's charge for what the socket holds: its last reading plus the
    // reckoned charge of every send since (the reader only lowers it). The sender's.
    std::size_t _socket_charge_bound = 0;
    mutable std::size_t _credits;
    mutable bool _closed = false;
    bool _polling = false;       // one waiting writer polls the socket; the others wait on _room
    std::once_flag _shutdown_once;
};

class SocketQueueReader final : public QueueReader {
public:
    // Takes one end of the channel's socket. `maxsize` is the writer's bound: a peer that sends
    // more entries than it has credit for is cut off, as is one announcing a frame above
    // `max_frame_bytes`. Once the entries held reach `max_buffered_bytes`, the socket is left
    // unread (the writer's puts then find it full) until the owner takes one; a single entry is
    // always admitted.
    SocketQueueReader(std::shared_ptr<ChannelSocket> socket, std::size_t maxsize,
                      std::uint32_t max_frame_bytes = kDefaultMaxFrameBytes, std::string thread_name = "queue_reader",
                      std::size_t max_buffered_bytes = kDefaultMaxBufferedBytes,
                      ReaderDrive drive = ReaderDrive::own_thread);
#ifndef _WIN32
    // Takes ownership of `fd`, one end of a SOCK_STREAM socketpair.
    SocketQueueReader(int fd, std::size_t maxsize, std::uint32_t max_frame_bytes = kDefaultMaxFrameBytes,
                      std::string thread_name = "queue_reader",
                      std::size_t max_buffered_bytes = kDefaultMaxBufferedBytes,
                      ReaderDrive drive = ReaderDrive::own_thread);
#endif
    ~SocketQueueReader() override;
    SocketQueueReader(const SocketQueueReader&) = delete;
    SocketQueueReader& operator=(const SocketQueueReader&) = delete;

    std::optional<QueueMessage> try_get() override;
    std::optional<QueueMessage> get(std::chrono::milliseconds timeout) override;
    std::vector<QueueMessage> try_get_many(std::size_t max) override;
    void take_many(std::vector<ChannelMessage>& into, std::size_t max) override;
    bool at_end() const override;
    void close() override;
    std::size_t size() const override;
    // Driven by its owner, the hook runs only when the channel ends.
    bool set_arrival_hook(std::function<void()> hook) override;
    NativeSocket readable_descriptor() const override;
    bool wants_writable() const override;
    // Credits given back in one send: an eighth of the bound, at least one.
    std::size_t credit_batch() const { return _credit_batch; }

    // Driven by its owner, from now on the reader leaves its socket to the owner: an owner
    // with an event loop reads readable_descriptor() itself (one read per wake-up, with no
    // re-arming of its wait) and hands over what it received with take_in_received. Reads
    // then cost no system call of their own.
    void receive_through_owner();
    // Bytes the owner received off the socket, with the frame length check, byte limit,
    // bound and credit rules of a read of the reader's own; `ended`: the socket reached its
    // end (or failed). Also sends credit kept for want of room. Owner's thread only.
    void take_in_received(std::span<const std::uint8_t> bytes, bool ended);
    // Driven by its owner, from now on a "signal_batch" body of the shape the worker writes is
    // kept as its bytes, in storage from `storage`, and handed over undecoded by take_many (the
    // other reads decode it as they take it). Its routing and batches are read from the bytes by
    // their taker. A reader with a thread of its own decodes every body.
    void keep_batch_frames(std::shared_ptr<FrameBuffers> storage);

private:
    // What cutting the received bytes into frames left to do.
    enum class Cut {
        read_more,
        hold,     // the byte limit is reached: read nothing until the owner takes some
        cut_off,  // the peer broke the channel's rules and is cut off
    };
    struct Item {
        ChannelMessage msg;  // handed out by move, never copied
        std::size_t frame_bytes = 0;
    };
    void read_loop();
    Cut cut_frames();
    std::size_t make_room();
    // Takes in what the socket holds now, without waiting; true when some was left unread.
    bool take_in();
    std::optional<QueueMessage> get_by_owner(std::chrono::milliseconds timeout);
    void mark_ended();
    void ring() const;
    std::optional<QueueMessage> take_locked(std::unique_lock<std::mutex>& lock);
    // Owes `count` more credits; sends what is owed once it makes a batch.
    void give_credits(std::size_t count);
    // Sends owed credit a full socket refused before, now that it may have room.
    void retry_refused_credits();
    bool credits_refused() const;
    void send_owed_credits_locked();

    const std::size_t _maxsize;
    const std::uint32_t _max_frame_bytes;
    const std::size_t _max_buffered_bytes;
    const std::shared_ptr<ChannelSocket> _socket;
    const ReaderDrive _drive;
    // Bytes received and not yet cut into frames: _inbox[_inbox_begin, _inbox_end). The
    // reading thread's; driven by the owner, whichever thread reads holds _inbox_mutex.
    std::mutex _inbox_mutex;
    std::vector<std::uint8_t> _inbox;
    std::size_t _inbox_begin = 0, _inbox_end = 0;
    std::vector<Item> _cut;  // what one cut brought, kept for its storage
    std::shared_ptr<FrameBuffers> _batch_frame_storage;  // set: bodies of batches are kept as bytes
    bool _inbox_ended = false;  // under _inbox_mutex when driven by the owner
    bool _owner_receives = false;  // under _inbox_mutex: see receive_through_owner
    mutable std::mutex _mutex;
    std::condition_variable _arrived;
    std::condition_variable _taken;  // room for the reading thread
    FifoRing<Item> _items;
    std::size_t _buffered_bytes = 0;
    bool _eof = false;
    bool _closed = false;
    std::shared_ptr<const std::function<void()>> _arrival_hook;  // under _mutex
    mutable std::mutex _credit_mutex;
    // Credits owed to the writer, held back until they make a batch, or because its socket had
    // no room for them (_credit_refused: full of earlier credit the writer has not taken in,
    // or no memory for the send), then sent once the socket has room.
    const std::size_t _credit_batch;
    std::size_t _owed_credits = 0;  // under _credit_mutex
    bool _credit_refused = false;   // under _credit_mutex
    // Ends at the channel's end, often long before the reader is closed: a DaemonThread, so
    // that a finished thread nobody joined yet (a process ended by a signal) holds no stack.
    DaemonThread _thread;
};

}  // namespace sensor
