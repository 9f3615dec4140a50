#pragma once
// The channels between the application process and the worker process.
//
// A channel carries whole messages (ordered JSON dictionaries; key order is kept) and is
// bounded by entry count. Each side sees only its half: the producer a QueueWriter, the
// consumer a QueueReader. Two implementations sit behind these interfaces:
//   - InMemoryQueue (memory_queue.h): both halves in one object, for running the worker
//     in-process in tests;
//   - SocketQueueWriter / SocketQueueReader (socket_queue.h): the two ends of a private
//     stream socket shared by the two processes (see worker_channels.h).
//
// Every operation is safe to call from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sensor/channel/worker_queues/channel_socket.h"

namespace sensor {

using QueueMessage = nlohmann::ordered_json;
struct ChannelMessage;  // channel_message.h

// One message already in its wire form (frame_codec.h: the length, then the MessagePack body),
// made on the thread that made the message, with its "type" beside the bytes so that whoever
// routes it need not decode it again ("" when it has none).
struct EncodedFrame {
    std::string type;
    std::vector<std::uint8_t> bytes;
};

class QueueWriter {
public:
    virtual ~QueueWriter() = default;

    // Places `msg` when the channel has room; false at once when it is full or closed.
    virtual bool try_put(const QueueMessage& msg) = 0;
    // Waits up to `timeout` for room; false when it stayed full, or the channel is closed.
    virtual bool put(const QueueMessage& msg, std::chrono::milliseconds timeout) = 0;
    // Several entries at once, each its own entry and in order: the count placed, always the
    // first ones. try_put_many places as many as there is room for now; put_many waits up to
    // `timeout` in all for room for the rest. The socket channel sends them together. A
    // message too large for a frame throws when it comes first; after others it ends the run.
    virtual std::size_t try_put_many(std::span<const QueueMessage> msgs);
    virtual std::size_t put_many(std::span<const QueueMessage> msgs, std::chrono::milliseconds timeout);
    // The same for messages already encoded: the socket channel sends their bytes as they are.
    // A frame whose length does not match its bytes is refused as a message too large is. The
    // defaults decode each frame and place the messages (a channel of decoded entries).
    virtual std::size_t try_put_frames(std::span<const EncodedFrame> frames);
    virtual std::size_t put_frames(std::span<const EncodedFrame> frames, std::chrono::milliseconds timeout);
    // True once nothing more can be placed: closed here, or the reading side has gone.
    virtual bool closed() const = 0;
    // Ends this side; entries already placed stay readable for the other side.
    virtual void close() = 0;
    // The channel's bound in entries.
    virtual std::size_t maxsize() const = 0;
};

class QueueReader {
public:
    virtual ~QueueReader() = default;

    virtual std::optional<QueueMessage> try_get() = 0;
    // Takes up to `max` waiting entries at once, in order, without waiting (the socket
    // channel returns their credit together).
    virtual std::vector<QueueMessage> try_get_many(std::size_t max);
    // The same into `into` (appended; its storage reused by a caller that clears it), where a
    // reader that keeps "signal_batch" bodies as bytes hands them over undecoded.
    virtual void take_many(std::vector<ChannelMessage>& into, std::size_t max);
    // Waits up to `timeout` for an entry; returns at once with nothing when at_end().
    virtual std::optional<QueueMessage> get(std::chrono::milliseconds timeout) = 0;
    // True when nothing will ever arrive again: every entry has been taken and the writing
    // side has gone (end of file) or this side was closed.
    virtual bool at_end() const = 0;
    virtual void close() = 0;
    // Entries waiting to be taken.
    virtual std::size_t size() const = 0;
    // Lets a consumer of several channels sleep until any of them has something: `hook` runs
    // after entries arrive (once for several that arrive together) and when the channel ends,
    // on the thread that made the change (keep it quick). Replaces an earlier hook; an empty one removes it. False when this
    // reader offers no hook: the consumer then waits in get().
    virtual bool set_arrival_hook(std::function<void()> hook) {
        (void)hook;
        return false;
    }
    // A reader with no thread of its own takes in what has arrived whenever it is read from;
    // its owner waits on this socket for something to read, and while wants_writable() also
    // for room to send (credit that had to wait). kNoSocket: the reader needs no such help.
    virtual NativeSocket readable_descriptor() const { return kNoSocket; }
    virtual bool wants_writable() const { return false; }
};

// Both halves of one channel in one object.
class MessageQueue : public QueueWriter, public QueueReader {
public:
    void close() override = 0;
};

}  // namespace sensor
