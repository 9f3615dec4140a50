#pragma once
// The channels between the application process and the worker process.
//
// A channel carries whole messages (ordered JSON dictionaries; key order is kept) and is
// bounded by entry count. Each side sees only its half: the producer a QueueWriter, the
// consumer a QueueReader. Two implementations sit behind these interfaces:
//   - InMemoryQueue (memory_queue.h): both halves in one object, for running the worker
//     in-process in tests;
//   - SocketQueueWriter / SocketQueueReader (socket_queue.h): the two ends of a private
//     socketpair shared by the two processes (see worker_channels.h).
//
// Every operation is safe to call from any thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace sensor {

using QueueMessage = nlohmann::ordered_json;

class QueueWriter {
public:
    virtual ~QueueWriter() = default;

    // Places `msg` when the channel has room; false at once when it is full or closed.
    virtual bool try_put(const QueueMessage& msg) = 0;
    // Waits up to `timeout` for room; false when it stayed full, or the channel is closed.
    virtual bool put(const QueueMessage& msg, std::chrono::milliseconds timeout) = 0;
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
    // Waits up to `timeout` for an entry; returns at once with nothing when at_end().
    virtual std::optional<QueueMessage> get(std::chrono::milliseconds timeout) = 0;
    // True when nothing will ever arrive again: every entry has been taken and the writing
    // side has gone (end of file) or this side was closed.
    virtual bool at_end() const = 0;
    virtual void close() = 0;
    // Entries waiting to be taken.
    virtual std::size_t size() const = 0;
    // Lets a consumer of several channels sleep until any of them has something: `hook` runs
    // each time an entry arrives or the channel ends, on the thread that made the change
    // (keep it quick). Replaces an earlier hook; an empty one removes it. False when this
    // reader offers no hook: the consumer then waits in get().
    virtual bool set_arrival_hook(std::function<void()> hook) {
        (void)hook;
        return false;
    }
};

// Both halves of one channel in one object.
class MessageQueue : public QueueWriter, public QueueReader {
public:
    void close() override = 0;
};

}  // namespace sensor
