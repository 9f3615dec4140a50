#include "sensor/worker/radio_worker/message_publisher.h"

#include <algorithm>
#include <stdexcept>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sensor/worker/radio_worker/worker_protocol.h"
#include "sensor/channel/worker_queues/frame_codec.h"
#include "kelvana/trace_log.h"

namespace sensor {
namespace {
constexpr std::string_view TAG = "RadioWorker";

bool is_signal_batch(const EncodedFrame& frame) { return frame.type == worker_protocol::kSignalBatch; }

// What goes to the data channel: the batches and the marks that end a stream's, in one order.
bool on_data_channel(const EncodedFrame& frame) {
    return is_signal_batch(frame) || frame.type == worker_protocol::kStreamEnd;
}

// Most "signal_batch" messages the publisher takes at once to hand to the data channel in one
// write.
constexpr std::size_t kMaxBatchRun = 64;

bool droppable_message(const EncodedFrame& frame) { return worker_protocol::is_droppable(frame.type); }

// One channel as the shut-down flush sees it: waits for room until one wait runs out, then
// only where there is room.
struct ExitChannel {
    QueueWriter& writer;
    bool stalled = false;
    std::size_t dropped = 0;

    void place(const EncodedFrame& frame, std::chrono::milliseconds wait) {
        const auto one = std::span(&frame, 1);
        if ((stalled ? writer.try_put_frames(one) : writer.put_frames(one, wait)) == 1) return;
        stalled = true;
        ++dropped;
    }
};
}  // namespace

struct MessagePublisher::Local {
    mutable std::mutex mutex;
    std::condition_variable taken;    // a message left the local queue
    std::condition_variable arrived;  // a message joined the local queue
    std::deque<EncodedFrame> queue;
    // Important result messages that met a full result channel, in publishing order.
    std::deque<EncodedFrame> held;
    // Messages the publisher thread (or a producer writing directly) has taken and not yet
    // placed, held or dropped: they still count, so the count only falls once a message is
    // settled.
    std::size_t in_hand = 0;
    // The publisher thread is asleep, waiting for a message or the exit.
    bool idle = false;
    // A producer is writing to the data channel itself. The publisher sleeps on meanwhile, so
    // what is queued behind the write goes after it, together.
    bool direct_writing = false;
    // Data producers waiting in admit_locked for the count to fall to the soft limit.
    std::size_t held_back = 0;
    std::size_t soft_limit = 0;

    std::size_t size_locked() const { return queue.size() + held.size() + in_hand; }

    // Wakes the held-back producers once the count is down to the soft limit, and only then:
    // woken at every message taken, up to one waiting producer per device woke to find the
    // queue still full, and those wake-ups took the publisher's share of a loaded machine.
    void room_made_locked() {
        if (held_back > 0 && size_locked() <= soft_limit) taken.notify_all();
    }

    std::optional<EncodedFrame> take_front(std::deque<EncodedFrame>& from) {
        std::lock_guard lock(mutex);
        if (from.empty()) return std::nullopt;
        EncodedFrame frame = std::move(from.front());
        from.pop_front();
        room_made_locked();
        return frame;
    }

    // As take_front(), for the publisher thread: the message stays counted until settle().
    std::optional<EncodedFrame> take_into_hand(std::deque<EncodedFrame>& from) {
        std::lock_guard lock(mutex);
        if (from.empty()) return std::nullopt;
        EncodedFrame frame = std::move(from.front());
        from.pop_front();
        ++in_hand;
        return frame;
    }

    // The oldest message into `run`, and when it is a "signal_batch" the ones right behind it of
    // the same type (never past a message of another type, so the order holds). All of them
    // stay counted until settled.
    void take_run(std::vector<EncodedFrame>& run) {
        run.clear();
        std::lock_guard lock(mutex);
        if (queue.empty()) return;
        const bool batches = on_data_channel(queue.front());
        do {
            run.push_back(std::move(queue.front()));
            queue.pop_front();
        } while (batches && run.size() < kMaxBatchRun && !queue.empty() && on_data_channel(queue.front()));
        in_hand += run.size();
    }

    // `count` messages in hand were placed or dropped.
    void settle_many(std::size_t count) {
        if (count == 0) return;
        std::lock_guard lock(mutex);
        in_hand -= std::min(count, in_hand);
        room_made_locked();
    }

    // The message in hand is done with; `to_hold` goes to the held list (at its front when
    // it came from there) in the same step, so the count never dips in between.
    void settle(EncodedFrame* to_hold = nullptr, bool at_front = false) {
        std::lock_guard lock(mutex);
        if (to_hold) {
            if (at_front) held.push_front(std::move(*to_hold));
            else held.push_back(std::move(*to_hold));
        }
        if (in_hand > 0) --in_hand;
        room_made_locked();
    }

    // The result messages waiting in the local queue (every dictionary that is not a
    // "signal_batch"), taken out in their order into hand; the batches stay where they are.
    std::vector<EncodedFrame> take_results() {
        std::vector<EncodedFrame> results;
        std::lock_guard lock(mutex);
        for (auto it = queue.begin(); it != queue.end();) {
            if (!on_data_channel(*it)) {
                results.push_back(std::move(*it));
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
        in_hand += results.size();
        return results;
    }

    // `frames`, taken into hand, go back to the front of the local queue in their order.
    void give_back(std::span<EncodedFrame> frames) {
        std::lock_guard lock(mutex);
        for (std::size_t i = frames.size(); i > 0; --i) queue.push_front(std::move(frames[i - 1]));
        in_hand -= std::min(frames.size(), in_hand);
    }
};

MessagePublisher::MessagePublisher(std::shared_ptr<QueueWriter> results, std::shared_ptr<QueueWriter> data,
                                   std::shared_ptr<const std::atomic<bool>> should_exit, PublisherTiming timing)
    : _results(std::move(results)),
      _data(std::move(data)),
      _exit_flag(std::move(should_exit)),
      _should_exit(*_exit_flag),
      _timing(timing),
      _local(std::make_unique<Local>()) {
    _local->soft_limit = _timing.soft_limit;
}

MessagePublisher::~MessagePublisher() = default;

void MessagePublisher::publish(std::string_view type, QueueMessage fields) {
    try {
        QueueMessage msg = QueueMessage::object();
        msg["type"] = type;
        if (fields.is_object())
            for (auto& [key, value] : fields.items()) msg[key] = std::move(value);
        publish_message(msg);
    } catch (...) {
        TraceLog::exception(TAG, "Unexpected error");
    }
}

bool MessagePublisher::encode(const QueueMessage& msg, EncodedFrame& into) {
    try {
        if (!msg.is_object()) throw std::invalid_argument("message is not a dictionary");
        into.bytes = _buffers.take();
        encode_message(msg, into);
        return true;
    } catch (const std::exception& e) {
        warn_rate_limited("error", std::string("Error in publisher_loop: ") + e.what());
        return false;
    }
}

void MessagePublisher::publish_message(const QueueMessage& msg) {
    EncodedFrame frame;
    if (encode(msg, frame)) enqueue(std::span(&frame, 1));
}

void MessagePublisher::publish_messages(std::vector<QueueMessage>& msgs, bool may_wait) {
    std::vector<EncodedFrame> frames;
    frames.reserve(msgs.size());
    for (const auto& msg : msgs) {
        EncodedFrame frame;
        if (encode(msg, frame)) frames.push_back(std::move(frame));
    }
    msgs.clear();
    publish_frames(frames, may_wait);
}

void MessagePublisher::publish_frames(std::vector<EncodedFrame>& frames, bool may_wait) {
    enqueue(frames, may_wait);
    frames.clear();
}

bool MessagePublisher::over_soft_limit() const {
    std::lock_guard lock(_local->mutex);
    return _local->size_locked() > _timing.soft_limit;
}

void MessagePublisher::enqueue(std::span<EncodedFrame> frames, bool may_wait) {
    if (write_directly(frames)) return;
    bool wake_due = false;
    try {
        std::unique_lock lock(_local->mutex);
        for (auto& frame : frames) admit_locked(lock, frame, wake_due, may_wait);
        if (_local->direct_writing) wake_due = false;  // the writer wakes the publisher when done
    } catch (...) {
        TraceLog::exception(TAG, "Unexpected error");
    }
    if (wake_due) _local->arrived.notify_one();
}

// Writes a group of "signal_batch" messages to the data channel on the producer's thread when
// nothing is ahead of them (the publisher asleep, nothing queued or in hand), which spares
// the publisher's wake-up. They count as in hand meanwhile, and the publisher sleeps on: what
// other producers queue during the write goes after it, in one write of the publisher's. What
// the channel takes no more of goes to the front of the local queue, ahead of that. False
// when the group must be queued instead.
bool MessagePublisher::write_directly(std::span<EncodedFrame> frames) {
    if (frames.empty() || !std::all_of(frames.begin(), frames.end(), [](const auto& f) { return on_data_channel(f); }))
        return false;
    {
        std::lock_guard lock(_local->mutex);
        if (!_local->idle || _local->direct_writing || !_local->queue.empty() || _local->in_hand != 0 ||
            _should_exit.load())
            return false;
        _local->in_hand = frames.size();
        _local->direct_writing = true;
    }
    std::size_t placed = 0;
    try {
        placed = _data->try_put_frames(frames);
    } catch (...) {
        // A message the channel refuses is the publisher's to report, as if it had been queued.
    }
    _buffers.give_back(frames.first(placed));
    bool wake_due = false;
    {
        std::lock_guard lock(_local->mutex);
        for (std::size_t i = frames.size(); i > placed; --i) _local->queue.push_front(std::move(frames[i - 1]));
        _local->in_hand -= std::min(frames.size(), _local->in_hand);
        _local->direct_writing = false;
        wake_due = !_local->queue.empty();  // left over, or queued behind the write
        _local->room_made_locked();
    }
    if (wake_due) _local->arrived.notify_one();
    return true;
}

// Appends one message under the overflow rules. `wake_due` turns true when the message found
// the queue empty: the publisher may be asleep and is owed a wake-up once the lock is let go.
void MessagePublisher::admit_locked(std::unique_lock<std::mutex>& lock, EncodedFrame& frame, bool& wake_due,
                                    bool may_wait) {
    const bool is_batch = is_signal_batch(frame);
    const bool droppable = droppable_message(frame);
    if (_local->size_locked() > _timing.soft_limit) {
        if (is_batch && !may_wait) {
            // Queued over the limit: the producer asked before it made these.
        } else if (is_batch) {
            // Messages appended before this one must not wait behind a sleeping publisher.
            if (wake_due) {
                _local->arrived.notify_one();
                wake_due = false;
            }
            // Holds the data producer back to the publisher's pace; released by exit too.
            ++_local->held_back;
            _local->taken.wait(lock,
                               [&] { return _should_exit.load() || _local->size_locked() <= _timing.soft_limit; });
            --_local->held_back;
        } else if (droppable) {
            return;
        }
        // An important message is appended over the limit too, taking no queued message's
        // room: a sample batch discarded for it would leave a hole in the application's sample
        // indices that nothing marks as lost, and an error, the news it carries (a dongle
        // unplugged). The queue stays bounded: batch producers wait while it is over the limit,
        // other droppable messages are refused, and important ones come only with events.
    }
    if (_local->queue.empty()) wake_due = true;
    _local->queue.push_back(std::move(frame));
}

std::size_t MessagePublisher::pending() const {
    std::lock_guard lock(_local->mutex);
    return _local->size_locked();
}

bool MessagePublisher::asleep() const {
    std::lock_guard lock(_local->mutex);
    return _local->idle;
}

void MessagePublisher::warn_rate_limited(std::string_view level, std::string_view text) {
    std::lock_guard lock(_warning_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (_last_warning && now - *_last_warning < _timing.warning_interval) return;
    _last_warning = now;
    if (level == "error") TraceLog::e(TAG, text);
    else TraceLog::w(TAG, text);
}

bool MessagePublisher::deliver_held() {
    auto frame = _local->take_into_hand(_local->held);
    if (!frame) return false;
    if (_results->try_put_frames(std::span(&*frame, 1)) == 1 || _results->closed()) {  // closed: nobody left to read it
        _local->settle();
        _buffers.give_back(*frame);
        return true;
    }
    _local->settle(&*frame, /*at_front=*/true);
    return false;
}

bool MessagePublisher::put_data_blocking(const EncodedFrame& frame) {
    while (!_should_exit.load()) {
        if (_data->put_frames(std::span(&frame, 1), _timing.data_put) == 1) return true;
        if (_data->closed()) return false;
        deliver_results_behind_data();
    }
    return false;
}

// Results do not wait for room on the data channel: a reader slow to take data would
// otherwise get a command's answer (a stop's, which ends the load) only after thousands of
// batches, long after it gave up waiting. The application reads results first whenever both
// channels hold some, so this changes no order it sees; results keep theirs.
void MessagePublisher::deliver_results_behind_data() {
    if (!deliver_held_all()) return;
    for (auto& frame : _local->take_results()) route_result(frame, droppable_message(frame));
}

bool MessagePublisher::deliver_held_all() {
    for (;;) {
        {
            std::lock_guard lock(_local->mutex);
            if (_local->held.empty()) return true;
        }
        if (!deliver_held()) return false;
    }
}

// A batch the exit found waiting for room on a data channel that is still read is the
// flush's, which waits for room: data recorded before the exit must still reach the
// application. Only a channel nobody reads any more loses it.
bool MessagePublisher::placed_or_unreadable(const EncodedFrame& batch) {
    return _data->try_put_frames(std::span(&batch, 1)) == 1 || put_data_blocking(batch) || _data->closed();
}

void MessagePublisher::route_result(EncodedFrame& frame, bool droppable) {
    bool held_back;
    {
        std::lock_guard lock(_local->mutex);
        held_back = !_local->held.empty();
    }
    const auto one = std::span(&frame, 1);
    if (droppable) {
        const bool placed = !held_back && _results->try_put_frames(one) == 1;
        _local->settle();  // placed or dropped
        _buffers.give_back(frame);
        if (placed) return;
    } else {
        if (!held_back && _results->put_frames(one, _timing.important_put) == 1) {
            _local->settle();
            _buffers.give_back(frame);
            return;
        }
        // Held in order behind the others, unless nobody is left to read it.
        if (_results->closed()) _local->settle();
        else _local->settle(&frame);
    }
    // The channels raise no error with a text, so the line ends after its prefix.
    warn_rate_limited("warning", "Result queue is full, dropping message: ");
    std::this_thread::sleep_for(_timing.full_pause);
}

void MessagePublisher::run() {
    for (;;) {
        bool have_held;
        {
            std::lock_guard lock(_local->mutex);
            have_held = !_local->held.empty();
        }
        if (have_held && deliver_held()) continue;
        _local->take_run(_run);
        if (_run.size() > 1) {
            if (!deliver_batches(_run)) return;  // the rest is the flush's
            continue;
        }
        if (_run.empty()) {
            if (_should_exit.load()) return;  // held messages, if any, are left to the flush
            if (have_held) {
                std::this_thread::sleep_for(_timing.full_pause);
            } else {
                // Woken by the next message that is queued, or by wake() for the exit.
                std::unique_lock lock(_local->mutex);
                _local->idle = true;
                _local->arrived.wait(lock, [&] {
                    return (!_local->queue.empty() && !_local->direct_writing) || _should_exit.load();
                });
                _local->idle = false;
            }
            continue;
        }
        EncodedFrame& frame = _run.front();
        try {
            if (on_data_channel(frame)) {
                if (!placed_or_unreadable(frame)) {
                    _local->give_back(std::span(&frame, 1));
                    return;  // the exit came: the rest is the flush's
                }
                _local->settle();
                _buffers.give_back(frame);
            } else {
                route_result(frame, droppable_message(frame));
            }
        } catch (const std::exception& e) {
            _local->settle();
            warn_rate_limited("error", std::string("Error in publisher_loop: ") + e.what());
            std::this_thread::sleep_for(_timing.idle_poll);
        }
    }
}

// Each "signal_batch" of the run goes as it would alone (a full data channel holds the
// publisher at that message), but the ones there is room for go in one write. False when
// the exit came first: what is left went back to the local queue.
bool MessagePublisher::deliver_batches(std::vector<EncodedFrame>& run) {
    std::size_t next = 0;
    while (next < run.size()) {
        try {
            const std::size_t placed = _data->try_put_frames(std::span<const EncodedFrame>(run).subspan(next));
            _local->settle_many(placed);
            next += placed;
            if (next < run.size()) {
                if (!placed_or_unreadable(run[next])) {
                    _local->give_back(std::span(run).subspan(next));
                    return false;
                }
                ++next;
                _local->settle();
            }
        } catch (const std::exception& e) {
            ++next;
            _local->settle();
            warn_rate_limited("error", std::string("Error in publisher_loop: ") + e.what());
            std::this_thread::sleep_for(_timing.idle_poll);
        }
    }
    _buffers.give_back(run);
    return true;
}

void MessagePublisher::wake() {
    {
        // Taken so that a waiter between its look at the flag and its sleep is not missed.
        std::lock_guard lock(_local->mutex);
    }
    _local->arrived.notify_all();
    _local->taken.notify_all();
}

void MessagePublisher::flush() {
    // Whatever is left waits for room on its channel as long as that channel's reader keeps
    // taking entries: what the exit leaves (a stop's answer, the last state change, a capture's
    // last batches) still reaches a reader that is slow but reading. One wait that runs out
    // means the reader takes no more; from then on that channel gets only what it has room for,
    // and the drop is counted and logged once.
    ExitChannel data{*_data};
    ExitChannel results{*_results};
    for (;;) {
        auto frame = _local->take_front(_local->held);
        if (!frame) frame = _local->take_front(_local->queue);
        if (!frame) break;
        (on_data_channel(*frame) ? data : results).place(*frame, _timing.important_put);
    }
    if (data.dropped > 0)
        TraceLog::w(TAG, "Data queue full at exit, signal batches dropped: " + std::to_string(data.dropped));
    if (results.dropped > 0)
        TraceLog::w(TAG, "Result queue full at exit, messages dropped: " + std::to_string(results.dropped));
}

}  // namespace sensor
