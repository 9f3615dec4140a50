/*
 * Implements the parts of RadioWorker that other threads call: building and publishing messages,
 * the exit request, and the small state shared with the handlers. Published messages and frames go
 * through one shared MessagePublisher, which applies the queueing and overflow rules. The exit
 * flag is shared with that publisher, so one store reaches both it and the main loop once they are
 * woken. The handler state at the end sits behind a single mutex, held just long enough to read or
 * change one field.
 */
#include "sensor/worker/radio_worker/radio_worker.h"
#include "sensor/worker/radio_worker/records_first_writer.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "sensor/worker/radio_worker/worker_loops_internal.h"
#include "sensor/worker/radio_worker/worker_protocol.h"
#include "kelvana/trace_log.h"
#include "sensor/channel/worker_queues/batch_wire.h"

namespace sensor {
namespace {
// A missing key and a command that is not an object both give null, so results keep the key and a
// reader need not test for its presence.
QueueMessage field_or_null(const QueueMessage& cmd, const char* key) {
    if (!cmd.is_object()) return nullptr;
    const auto it = cmd.find(key);
    return it == cmd.end() ? QueueMessage(nullptr) : *it;
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A key already in `msg` is overwritten by the one from `extra`. The default `extra` of null is
// not an object and adds nothing.
void append_fields(QueueMessage& msg, QueueMessage extra) {
    if (!extra.is_object()) return;
    for (auto& [key, value] : extra.items()) msg[key] = std::move(value);
}
}  // namespace

// Members are initialised in the order of their declaration in the class, so `_should_exit` and
// `_timing` must stay declared ahead of `_publisher` and `_wake_watch`, which read them here. The
// watch's lambda holds its own copy of the clock, not a pointer to the worker, and falls back to
// steady_seconds() just as monotonic() does, so both use the same time base.
RadioWorker::RadioWorker(std::shared_ptr<QueueReader> cmd_queue, std::shared_ptr<QueueWriter> result_queue,
                         std::shared_ptr<QueueWriter> data_queue, WorkerLogSettings log, RadioWorkerOptions options)
    : _cmd_queue(std::move(cmd_queue)),
      _result_queue(std::move(result_queue)),
      _data_queue(std::move(data_queue)),
      _log(std::move(log)),
      _timing(std::move(options.timing)),
      _handlers(std::move(options.handlers)),
      _owns_process(options.owns_process),
      _apartment(std::move(options.apartment)),
      _publisher(std::make_shared<MessagePublisher>(_result_queue, records_first(_data_queue), _should_exit, _timing.publisher)),
      _command_bell(AsyncDoorbell::create()),
      _wake_watch(std::make_shared<WakeDelayWatch>([clock = _timing.monotonic] { return clock ? clock() : steady_seconds(); })),
      _loops(std::make_unique<Loops>()) {}

RadioWorker::~RadioWorker() {
    // The worker process ends without running this; an in-process worker (tests) stops the
    // loops that the process would otherwise take down with it.
    request_exit();
    // Copied out under the mutex so that the stop and the join below run without holding it.
    std::shared_ptr<EventLoop> scan;
    DaemonThread scan_thread;
    {
        std::lock_guard lock(_loops->mutex);
        scan = _loops->scan;
        scan_thread = _loops->scan_thread;
    }
    if (scan) scan->stop();
    shut_down_loops();
    // The wait is bounded: a scan thread that does not finish within the limit does not hold up
    // destruction for longer.
    if (scan_thread.started()) scan_thread.join_for(_timing.loop_thread_join);
}

double RadioWorker::monotonic() const { return _timing.monotonic ? _timing.monotonic() : steady_seconds(); }

void RadioWorker::publish(std::string_view type, QueueMessage fields) { _publisher->publish(type, std::move(fields)); }

// `extra` is merged last, so a "success" or "result" key inside it would replace the argument of
// that name.
void RadioWorker::publish_command_result(const QueueMessage& cmd, bool success, QueueMessage result,
                                         QueueMessage extra) {
    QueueMessage fields = QueueMessage::object();
    fields["cmd_id"] = field_or_null(cmd, "cmd_id");
    fields["device_mac"] = field_or_null(cmd, "device_mac");
    fields["success"] = success;
    fields["result"] = std::move(result);
    append_fields(fields, std::move(extra));
    publish(worker_protocol::kCommandResult, std::move(fields));
}

void RadioWorker::publish_multi_result(const QueueMessage& cmd, bool success, QueueMessage result,
                                       QueueMessage extra) {
    QueueMessage fields = QueueMessage::object();
    fields["cmd_id"] = field_or_null(cmd, "cmd_id");
    fields["success"] = success;
    fields["result"] = std::move(result);
    append_fields(fields, std::move(extra));
    publish(worker_protocol::kCommandResult, std::move(fields));
}

// Built with "type" first in place: publish() would copy every field into a new message.
QueueMessage RadioWorker::signal_batch_message(const std::string& mac, std::span<const SignalBatchPtr> batches) {
    QueueMessage msg = QueueMessage::object();
    msg["type"] = worker_protocol::kSignalBatch;
    msg["device_mac"] = mac;
    msg["data"] = batches_to_wire(batches);
    return msg;
}

// Encodes into storage taken from the publisher's spare buffers, which saves building the JSON
// message that signal_batch_message() makes.
EncodedFrame RadioWorker::signal_batch_frame(const std::string& mac, std::span<const SignalBatchPtr> batches) {
    EncodedFrame frame;
    frame.type = worker_protocol::kSignalBatch;
    frame.bytes = _publisher->spare_bytes();
    append_batches_frame(frame.bytes, worker_protocol::kSignalBatch, mac, batches);
    return frame;
}

// An exception while building or publishing is logged with the MAC and goes no further, so the
// caller is not told that these batches were lost.
void RadioWorker::publish_signal_batch(const std::string& mac, std::span<const SignalBatchPtr> batches) {
    try {
        _publisher->publish_message(signal_batch_message(mac, batches));
    } catch (...) {
        TraceLog::exception(TAG, "Unexpected error", mac);
    }
}

// The lock covers both the count and the publishing. If it were released in between, a thread
// holding 2 could queue its mark ahead of the thread holding 1. A MAC seen for the first time
// starts from a zero entry, so its first mark is 1.
uint64_t RadioWorker::publish_stream_end(const std::string& mac) {
    std::lock_guard lock(_stream_end_mutex);
    const uint64_t end = ++_last_stream_end[mac];
    QueueMessage msg = QueueMessage::object();
    msg["type"] = worker_protocol::kStreamEnd;
    msg["device_mac"] = mac;
    msg["end"] = end;
    _publisher->publish_message(msg);
    return end;
}

void RadioWorker::publish_messages(std::vector<QueueMessage>& msgs, bool may_wait) {
    _publisher->publish_messages(msgs, may_wait);
}

void RadioWorker::publish_frames(std::vector<EncodedFrame>& frames, bool may_wait) {
    _publisher->publish_frames(frames, may_wait);
}

// The flag is set before the wake-ups; a thread woken earlier could find it still false and go
// back to sleep.
void RadioWorker::request_exit() {
    _should_exit->store(true);
    _publisher->wake();
    wake_main_loop();
}

// Stamped before the bell rings, since the main loop may answer at once and would then find no
// stamp to measure its delay from.
void RadioWorker::wake_main_loop() {
    _wake_watch->woken();
    _command_bell->ring();
}

bool RadioWorker::publishing_held_back() const { return _publisher->over_soft_limit(); }

// The intents form a set: adding a MAC twice leaves one entry, and a single clear removes it.
void RadioWorker::add_user_disconnect_intent(const std::string& mac) {
    std::lock_guard lock(_state_mutex);
    _user_disconnect_pending.insert(mac);
}

void RadioWorker::clear_user_disconnect_intent(const std::string& mac) {
    std::lock_guard lock(_state_mutex);
    _user_disconnect_pending.erase(mac);
}

// Only looks; the intent stays until clear_user_disconnect_intent() is called.
bool RadioWorker::user_disconnect_pending(const std::string& mac) const {
    std::lock_guard lock(_state_mutex);
    return _user_disconnect_pending.count(mac) != 0;
}

std::optional<int> RadioWorker::pending_scan_period() const {
    std::lock_guard lock(_state_mutex);
    return _pending_scan_period;
}

void RadioWorker::set_pending_scan_period(std::optional<int> period_ms) {
    std::lock_guard lock(_state_mutex);
    _pending_scan_period = period_ms;
}

bool RadioWorker::user_space_backend() const {
    std::lock_guard lock(_state_mutex);
    return _user_space_backend;
}

void RadioWorker::set_user_space_backend(bool on) {
    std::lock_guard lock(_state_mutex);
    _user_space_backend = on;
}

// Returns a copy, so the caller can walk it without the lock, but will not see later changes.
std::vector<std::string> RadioWorker::dongle_specs() const {
    std::lock_guard lock(_state_mutex);
    return _dongle_specs;
}

void RadioWorker::set_dongle_specs(std::vector<std::string> specs) {
    std::lock_guard lock(_state_mutex);
    _dongle_specs = std::move(specs);
}

std::map<std::string, std::string> RadioWorker::spec_topology() const {
    std::lock_guard lock(_state_mutex);
    return _spec_topology;
}

// Replaces the whole map. Specs and topology are set under separate locks, so a reader calling
// both getters may get one from before a change and the other from after it.
void RadioWorker::set_spec_topology(std::map<std::string, std::string> topology) {
    std::lock_guard lock(_state_mutex);
    _spec_topology = std::move(topology);
}

}  // namespace sensor
