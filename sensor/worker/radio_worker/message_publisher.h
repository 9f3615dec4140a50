#pragma once
// Publishing of worker messages: any thread appends to the local message queue; one
// publisher thread moves the messages onto the result and data channels (the data channel
// takes the "signal_batch" messages and the "stream_end" marks behind them, in one order); the
// shut-down flush moves what is left. All waiting on the channels happens in the publisher.
//
// Overflow rules:
//  - over the soft limit, "signal_batch" producers wait (until below it or exit), other
//    droppable messages are refused, and an important message makes room by discarding the
//    oldest droppable message; important messages never change their order;
//  - a droppable message that finds the result channel full is dropped;
//  - an important message that finds the result channel full for the put limit is held,
//    in order, ahead of every later result message, while "signal_batch" messages keep
//    flowing to the data channel;
//  - result messages do not wait behind a "signal_batch" that waits for room on the data
//    channel: between its waits they go to the result channel, in their order;
//  - a "signal_batch" that finds the data channel full is retried until there is room or the
//    worker exits; at the exit it and everything behind it are left to the flush, which
//    waits for room on either channel while its reader reads, so neither data recorded
//    before the exit nor the last answers and state changes are lost to a slow reader.
// "signal_batch" messages that wait one behind the other are handed to the data channel
// together (one write), each still its own entry and under the same rules.
//
// A wake-up of the publisher costs more than handling a message, so producers wake it only
// when the local queue turns from empty to not empty (it never sleeps on a queue that holds
// something), and a producer with several messages at once hands them over in one step.
// "signal_batch" messages that find the publisher asleep with nothing queued or in hand are
// written to the data channel by their producer at once, all in one write, and the publisher
// is not woken at all: what the channel has no room for goes to the front of the local queue
// for the publisher, under the rules above. The publisher sleeps without a time limit: the
// exit is an event (wake()).
//
// Every message is encoded (EncodedFrame) on the thread that publishes it, so the publisher
// only gathers and writes bytes: one thread cannot encode for 128 sensors on a loaded machine.
// Written frames give their storage back for the next messages (spare_bytes()).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sensor/channel/worker_queues/frame_buffers.h"
#include "sensor/channel/worker_queues/message_queue.h"

namespace sensor {

struct PublisherTiming {
    std::size_t soft_limit = 2000;                          // local queue size counted "over" above this
    std::chrono::milliseconds important_put{2000};          // wait for room for an important message
    std::chrono::milliseconds data_put{500};                // one wait for room on the data channel
    std::chrono::milliseconds full_pause{10};               // pause after a full result channel
    std::chrono::milliseconds idle_poll{1};                 // pause after a failed hand-over
    std::chrono::milliseconds warning_interval{2000};       // at most one publisher warning per interval
};

class MessagePublisher {
public:
    // The exit flag is shared: a publisher thread that outlives its join limit may outlive
    // the worker object too, and must still find its flag and channels.
    MessagePublisher(std::shared_ptr<QueueWriter> results, std::shared_ptr<QueueWriter> data,
                     std::shared_ptr<const std::atomic<bool>> should_exit, PublisherTiming timing = {});
    ~MessagePublisher();

    // Appends {"type": type, ...fields} (fields: a JSON object, its key order kept). Any
    // thread; never throws; waits only for a "signal_batch" while over the soft limit.
    void publish(std::string_view type, QueueMessage fields);
    // As publish(), for a message that already has its "type" first. A message that is not a
    // dictionary, or cannot be encoded, is logged and left out.
    void publish_message(const QueueMessage& msg);
    // As publish_message() for each of `msgs` in order, in one step that wakes the publisher
    // at most once (a data producer held back over the soft limit wakes it before waiting).
    // Each stays its own message under the overflow rules; `msgs` is left empty. With
    // `may_wait` false, "signal_batch" messages are queued over the soft limit rather than
    // waiting: for a producer on a thread that must never block (the device client's loop),
    // which asks `over_soft_limit()` first and leaves the waiting to another thread.
    void publish_messages(std::vector<QueueMessage>& msgs, bool may_wait = true);
    // As publish_messages(), for messages the producer encoded itself (whole frames, each with
    // its type); `frames` is left empty.
    void publish_frames(std::vector<EncodedFrame>& frames, bool may_wait = true);
    // Storage for a producer to encode its next message into: a written frame's, when one is spare.
    std::vector<std::uint8_t> spare_bytes() { return _buffers.take(); }
    // The local queue is over the soft limit: data producers are held back.
    bool over_soft_limit() const;

    // Body of the publisher thread: returns once the exit flag is set and nothing is left.
    void run();
    // To be called after the exit flag is set: wakes the publisher and any producer held
    // back over the soft limit, so that they see it.
    void wake();
    // Shut-down drain of whatever the publisher left. A message that meets a full channel
    // waits for room (the important-message wait) until one such wait on that channel runs
    // out; the rest go only where there is room, and what is dropped is counted in a warning.
    void flush();

    // Messages waiting: the local queue, result messages held back by a full channel and
    // the ones the publisher thread has taken and not yet placed. Falls only as messages are
    // settled.
    std::size_t pending() const;
    // The publisher thread sleeps, waiting for a message or the exit.
    bool asleep() const;

private:
    struct Local;
    // `msg` encoded into `into`; false (logged) when it is not a dictionary or cannot be encoded.
    bool encode(const QueueMessage& msg, EncodedFrame& into);
    void enqueue(std::span<EncodedFrame> frames, bool may_wait = true);
    bool write_directly(std::span<EncodedFrame> frames);
    void admit_locked(std::unique_lock<std::mutex>& lock, EncodedFrame& frame, bool& wake_due, bool may_wait);
    void route_result(EncodedFrame& frame, bool droppable);
    bool deliver_held();
    bool put_data_blocking(const EncodedFrame& frame);
    bool placed_or_unreadable(const EncodedFrame& batch);
    void deliver_results_behind_data();
    bool deliver_held_all();
    bool deliver_batches(std::vector<EncodedFrame>& run);
    void warn_rate_limited(std::string_view level, std::string_view text);

    std::shared_ptr<QueueWriter> _results;
    std::shared_ptr<QueueWriter> _data;
    const std::shared_ptr<const std::atomic<bool>> _exit_flag;
    const std::atomic<bool>& _should_exit;
    const PublisherTiming _timing;
    std::unique_ptr<Local> _local;
    FrameBuffers _buffers;
    std::vector<EncodedFrame> _run;  // the publisher thread's run of frames, reused
    std::mutex _warning_mutex;       // producers warn too (a message they could not encode)
    std::optional<std::chrono::steady_clock::time_point> _last_warning;  // shared by both kinds
};

}  // namespace sensor
