// Raw-queue consumers: take the device's notifications off its raw queue, cut them
// into packages (plain, concatenated or universal framing) and hand each to the
// dispatch; while the raw queue is idle, deliver parsed results to the data callback.
// A package whose handling fails is consumed and logged, never offered again, so one
// bad frame cannot stall the stream.
#include <mutex>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "sensor/base/common_tools/async_doorbell.h"
#include "sensor/base/common_tools/shared_flags.h"
#include "sensor/base/common_tools/future.h"
#include "sensor/data_path/stream_decoder/device_client.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/data_path/vorlix/protocol.h"

namespace sensor {

namespace {

// The idle pause of a test clock that injects only its sleep; the real pause waits on the
// doorbell without a time limit.
constexpr double kIdlePollSeconds = 0.01;
constexpr const char* kConcatPassError = "Unexpected error in concat data processing";
constexpr const char* kUniversalPassError = "Unexpected error in universal concat data processing";

std::string overflow_warning() {
    return "Concat buffer exceeded " + std::to_string(MAX_CONCAT_BUFFER_SIZE) + " without valid frame, clearing";
}

}  // namespace

bool DeviceSessionDataCtx::_concat_framing_on() const {
    return (notifyDataFlag.load() & vorlix::DNF_CONCAT_BLE) != 0;
}

namespace {
// A stream that comes faster than the loop decodes it (a loaded machine) never leaves the
// consumer idle. After this many passes without a pause the loop gets a turn, or the
// device's commands queued on it (a parameter read, a stop) would wait until the data let
// up. Not after every pass: the turn costs an allocation a pause does not.
class LoopTurns {
public:
    void paused() { _passes = 0; }
    // Counts a pass; true when the loop is owed its turn now.
    bool due() {
        if (++_passes < kPassesBeforeATurn) return false;
        _passes = 0;
        return true;
    }

private:
    static constexpr int kPassesBeforeATurn = 32;
    int _passes = 0;
};
}  // namespace

bool DeviceSessionDataCtx::_idle(ParsedQueue& buf) {
    while (_is_running.load() && _rawDataBuffer->empty()) {
        if (_is_running.load() && isDataTransfering() && !buf.empty()) {
            // Delivery touches only the pool and scratch of this thread, so the data
            // callback runs without the decode lock here.
            _drain_parsed_one(buf);
            continue;
        }
        // Not on a producer's turn, which hands its deliveries on only at the turn's end: the
        // one asking may go on once this is back (a stop answers after its data).
        if (_stream_tail_due() && !on_producer_turn()) {
            const uint64_t asked = _tail_requested.load();
            _deliver_stream_tail(buf);
            _tail_delivered.store(asked);
            _tail_delivered_bell->ring();
            continue;
        }
        return true;
    }
    return false;
}

void DeviceSessionDataCtx::_append_to_reassembly(std::span<const uint8_t> bytes) {
    if (_concat_clear_requested.exchange(false)) _concatDataBuffer.clear();
    _concatDataBuffer.append(bytes);
}

// Takes queued notifications until the queue is empty, `most` are taken or the reassembly
// buffer passes its limit. `universal` is the framing in use for this consumer.
size_t DeviceSessionDataCtx::_intake(ParsedQueue& buf, const ErrorCallback& on_error_callback, bool universal,
                                     const char* error_text, size_t most) {
    size_t taken = 0;
    // The pass before this one decoded what came before a stop's mark: nothing after it is the stream's.
    int mark = kStopMarkTaken;
    _stop_mark.compare_exchange_strong(mark, kNoStop);
    try {
        while (taken < most && _is_running.load() && !_rawDataBuffer->empty()) {
            // The previous notification's storage goes back with the take, for the
            // producer to refill (no allocation per notification on either side).
            RawBytes& done = _datapath_scratch.done_notification;
            int64_t arrival = RawQueue::kNoTag;
            auto notification = done.capacity() != 0 ? _rawDataBuffer->try_get_recycling(std::move(done), &arrival)
                                                      : _rawDataBuffer->try_get(&arrival);
            done = RawBytes();
            if (!notification) break;
            ++taken;
            if (notification->empty()) {
                // A stop's mark: the pass goes on with what came before it (frames waiting in the
                // reassembly buffer), and ends the stream's data at the next intake.
                mark = kBeforeStopMark;
                _stop_mark.compare_exchange_strong(mark, kStopMarkTaken);
                done = std::move(*notification);
                break;
            }
            std::lock_guard lock(_decode_mutex);
            // Its packages are timed from its arrival while the stream's anchor is being decided; one
            // that arrived past the anchor's window ends it before they are taken.
            _current_arrival_ms = arrival;
            if (arrival != RawQueue::kNoTag && _anchor_window.ends_at(arrival) && _takes_stream_data())
                _release_held(buf);
            bool over_cap = false;
            bool framed = universal || _concat_framing_on();
            if (framed) {
                _append_to_reassembly(*notification);
                over_cap = _concatDataBuffer.over_limit();
            } else {
                _processDataPackage(*notification, buf, on_error_callback);
            }
            _last_progress_time.store(_clock.wall());
            done = std::move(*notification);
            if (over_cap) break;
            // Until the anchor is decided, a framed notification is scanned before the next is taken:
            // the frames it completes are then known to have arrived with it.
            if (framed && arrival != RawQueue::kNoTag && _anchor_deciding()) break;
        }
    } catch (const std::exception&) {
        _log.exception(TAG, error_text);
    }
    return taken;
}

void DeviceSessionDataCtx::_deliver_decoded(ParsedQueue& buf) {
    const auto may_deliver = [&] { return _is_running.load() && isDataTransfering(); };
    if (!may_deliver() || !_deliver_parsed_entry(buf)) return;
    while (may_deliver() && _deliver_parsed_entry(buf)) {
    }
    _end_delivery_run();
}

// Frames wait while the stream is stopped. A frame whose handling throws is logged
// and consumed like a taken one: it would fail again on every later pass.
bool DeviceSessionDataCtx::_offer_data_frame(FrameReassembler::Pass& pass, const Frame& frame, uint64_t generation,
                                             ParsedQueue& buf, const ErrorCallback& on_error_callback,
                                             const char* error_text) {
    auto& frames = _concatDataBuffer;
    if (!_takes_stream_data()) {
        frames.leave(pass, frame);
        return true;
    }
    bool accepted = true;
    try {
        accepted = _processDataPackage(frame.payload, buf, on_error_callback);
    } catch (const std::exception&) {
        _log.exception(TAG, error_text);
    }
    if (frames.generation() != generation) return false;  // emptied meanwhile
    accepted ? frames.take(pass, frame) : frames.leave(pass, frame);
    return true;
}

void DeviceSessionDataCtx::_finish_scan_pass(const FrameReassembler::Pass& pass) {
    if (_concatDataBuffer.finish(pass) == FrameReassembler::PassEnd::Cleared) _log.w(TAG, overflow_warning());
    _last_progress_time.store(_clock.wall());
}

void DeviceSessionDataCtx::_scan_concat_pass(ParsedQueue& buf, const ErrorCallback& on_error_callback) {
    std::lock_guard lock(_decode_mutex);
    auto& frames = _concatDataBuffer;
    try {
        frames.set_format(kConcatFraming);
        const uint64_t generation = frames.generation();
        auto pass = frames.begin_pass();
        while (_is_running.load()) {
            const auto frame = frames.next_frame(pass);
            if (!frame) break;
            if (!_offer_data_frame(pass, *frame, generation, buf, on_error_callback, kConcatPassError)) return;
        }
        _finish_scan_pass(pass);
    } catch (const std::exception&) {
        _log.exception(TAG, kConcatPassError);
    }
}

DeviceSessionDataCtx::UniversalStep DeviceSessionDataCtx::_universal_scan_step(
    ParsedQueue& buf, const ErrorCallback& on_error_callback, FrameReassembler::Pass& pass, uint64_t generation,
    std::vector<uint8_t>& response) {
    auto& frames = _concatDataBuffer;
    while (_is_running.load()) {
        const auto frame = frames.next_frame(pass);
        if (!frame) break;
        if (frame->type == FrameType::Response) {
            frames.take(pass, *frame);  // handed over once, whatever the handler does
            if (vorlix && !_kit_stopped()) {
                response.assign(frame->payload.begin(), frame->payload.end());
                return UniversalStep::Response;
            }
            continue;
        }
        if (!_offer_data_frame(pass, *frame, generation, buf, on_error_callback, kUniversalPassError))
            return UniversalStep::Emptied;
    }
    return UniversalStep::End;
}

asio::awaitable<void> DeviceSessionDataCtx::_scan_universal_pass(ParsedQueue& buf,
                                                                 const ErrorCallback& on_error_callback) {
    std::unique_lock lock(_decode_mutex);
    auto& frames = _concatDataBuffer;
    try {
        frames.set_format(kUniversalFraming);
        const uint64_t generation = frames.generation();
        auto pass = frames.begin_pass();
        std::vector<uint8_t> response;
        for (;;) {
            const UniversalStep step = _universal_scan_step(buf, on_error_callback, pass, generation, response);
            if (step == UniversalStep::Emptied) co_return;
            if (step == UniversalStep::End) break;
            // The handler runs on this loop; the buffer stays ours to check afterwards.
            lock.unlock();
            try {
                co_await vorlix->async_on_cmd_response(std::move(response));
            } catch (...) {
                if (is_cancellation(std::current_exception())) throw;
                _log.exception(TAG, kUniversalPassError);
            }
            lock.lock();
            if (frames.generation() != generation) co_return;  // emptied while we waited
        }
        _finish_scan_pass(pass);
    } catch (...) {
        if (is_cancellation(std::current_exception())) throw;
        _log.exception(TAG, kUniversalPassError);
    }
}

namespace {
// Leaves the consumer seat however the routine ends, its frame destroyed by a cancellation
// included.
struct SeatRelease {
    DeviceSessionDataCtx& ctx;
    ~SeatRelease() {
        ctx._producer_steps_on.store(false);
        ctx._close_routine_loop();
        ctx._consumer_seat.leave();
    }
};
}  // namespace

size_t DeviceSessionDataCtx::_plain_pass(ParsedQueue& buf, const ErrorCallback& on_error_callback, size_t most) {
    const size_t taken = _intake(buf, on_error_callback, false, "Unexpected error", most);
    if (_concat_framing_on()) _scan_concat_pass(buf, on_error_callback);
    return taken;
}

asio::awaitable<void> DeviceSessionDataCtx::_process_data(std::shared_ptr<ParsedQueue> buf,
                                                          DataCallback on_data_callback,
                                                          ErrorCallback on_error_callback, ConsumerOptions options) {
    const auto keep = shared_from_this();  // for the frame's destruction, which leaves the seat
    co_await _bind_consumer(buf, std::move(on_data_callback), on_error_callback, std::move(options));
    SeatRelease release{*this};
    LoopTurns turns;
    while (_is_running.load()) {
        // The pause is awaited here, not in a helper coroutine: one frame less in
        // flight keeps every idle cycle within Asio's per-thread frame cache.
        while (_idle(*buf)) {
            turns.paused();
            _consumer_seat.lend_out();
            co_await _clock.idle_wait(*_arrivals, kIdlePollSeconds);
            _consumer_seat.take_back();
        }
        _plain_pass(*buf, on_error_callback, kPassNotifications);
        _deliver_decoded(*buf);
        if (turns.due()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

asio::awaitable<void> DeviceSessionDataCtx::_processUniversalData(std::shared_ptr<ParsedQueue> buf,
                                                                  DataCallback on_data_callback,
                                                                  ErrorCallback on_error_callback,
                                                                  ConsumerOptions options) {
    // A response frame is handled by awaiting the device client: this routine's steps
    // cannot run on a producer's turn.
    options.may_step_on_producer_turn = nullptr;
    const auto keep = shared_from_this();  // for the frame's destruction, which leaves the seat
    co_await _bind_consumer(buf, std::move(on_data_callback), on_error_callback, std::move(options));
    SeatRelease release{*this};
    LoopTurns turns;
    while (_is_running.load()) {
        while (_idle(*buf)) {
            turns.paused();
            co_await _clock.idle_wait(*_arrivals, kIdlePollSeconds);
        }
        _intake(*buf, on_error_callback, true, "Error reading raw data buffer", kPassNotifications);
        co_await _scan_universal_pass(*buf, on_error_callback);
        _deliver_decoded(*buf);
        if (turns.due()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

}  // namespace sensor
