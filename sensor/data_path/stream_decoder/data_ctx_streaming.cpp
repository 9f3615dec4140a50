// Stream start, stop and restart.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "sensor/base/common_tools/async_doorbell.h"
#include "kelvana/device_enums.h"
#include "kelvana/device_info.h"
#include "sensor/data_path/stream_decoder/data_ctx_internal.h"
#include "sensor/data_path/stream_decoder/device_client.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace sensor {

asio::awaitable<bool> DeviceSessionDataCtx::start_streaming(std::shared_ptr<vorlix::WriteGate> sync_gate) {
    const bool was_streaming = _is_data_transfering.exchange(true);
    if (was_streaming && !_start_unconfirmed.exchange(false)) co_return true;
    _half_dead_disconnecting.store(false);
    _rawDataBuffer->clear();
    _stop_mark.store(kNoStop);
    {
        std::lock_guard lock(_decode_mutex);
        _concatDataBuffer.clear();
    }
    clear();
    _arrivals->ring();  // parse results held while the stream was stopped go out now
    _log.d(TAG, "start_streaming: sending start command to device");
    try {
        if (!vorlix) throw std::runtime_error("no device client");
        if (!isUniversalStream.load()) {
            co_await vorlix->start_streaming(_rawDataBuffer, sync_gate);
        } else {
            if (!vorlix->has_bin_writer()) vorlix->open_capture_writer();
            co_await vorlix->set_subscription(notifyDataFlag.load(), sync_gate, true);
        }
    } catch (...) {
        // A failed start did not start the device: the flag must not claim it did, or the
        // next start would silently do nothing. A cancelled one may have sent its write
        // already (the device may stream), so the flag stays set and the stop that follows
        // reaches the device, and takes its place at a gate it is given; the next start
        // still goes out.
        if (is_cancellation(std::current_exception())) _start_unconfirmed.store(true);
        else _is_data_transfering.store(false);
        throw;
    }
    if (hasInit() && vorlix) {
        try {
            vorlix->write_bin_config(dump_replay_config());
        } catch (const std::exception& e) {
            _log.exception(TAG, std::string("Write bin replay config failed: ") + e.what());
        }
    }
    co_return true;
}

asio::awaitable<bool> DeviceSessionDataCtx::stop_streaming(std::shared_ptr<vorlix::WriteGate> sync_gate) {
    // Set first: a notification taken meanwhile is still the stream's until the stop's mark.
    const int stop_before = _stop_mark.exchange(kBeforeStopMark);
    if (!_is_data_transfering.exchange(false)) {
        _stop_mark.store(stop_before);
        co_return true;
    }
    // However the stop ends: nothing taken after it is the stream's.
    struct EndOfStop {
        std::atomic<int>& mark;
        ~EndOfStop() { mark.store(kNoStop); }
    } end_of_stop{_stop_mark};
    _start_unconfirmed.store(false);
    _log.d(TAG, "stop_streaming: sending stop command to device");
    // The flag stays cleared whatever follows: callers resynchronise a device whose stop
    // failed or timed out by starting it again, and that start must reach the device.
    std::optional<std::string> failure;
    // One deadline for the raw queue's drain and the tail's delivery: a consumer that takes
    // nothing holds the stop for the drain's limit once, not twice.
    std::optional<double> drain_deadline;
    try {
        if (!vorlix) throw std::runtime_error("no device client");
        if (!isUniversalStream.load())
            co_await vorlix->stop_streaming(sync_gate);
        else
            co_await vorlix->set_subscription(0, sync_gate, true);

        drain_deadline = _clock.mono() + _clock.limits.drain_timeout;
        while (_is_running.load() && !_rawDataBuffer->empty()) {
            if (_clock.mono() > *drain_deadline) {
                _log.w(TAG, "stop_streaming: raw buffer drain timed out, " +
                                std::to_string(_rawDataBuffer->size()) + " packet(s) left");
                break;
            }
            co_await _clock.sleep(_clock.limits.drain_poll);
        }
    } catch (const std::exception& e) {
        if (is_cancellation(std::current_exception())) throw;
        failure = e.what();
    }
    // What the stream decoded goes out before the stop is done, however the device took it,
    // within what the drain left of its limit: the next start clears what is left. With
    // nothing left the tail is not asked for, so no late delivery reaches a later stream.
    if (!drain_deadline) drain_deadline = _clock.mono() + _clock.limits.drain_timeout;
    const double left = *drain_deadline - _clock.mono();
    if (left > 0) co_await deliver_stream_tail(left);
    else if (_consumer_seat.occupied()) _log.w(TAG, "the stream's last samples were not delivered in time");
    if (failure)
        throw std::runtime_error("Stop stream " + detail::device_name_for_error(device_info()) + " fail: " + *failure);
    _finalize_bin_export();
    _log.d(TAG, "stop_streaming: done");
    co_return true;
}

asio::awaitable<void> DeviceSessionDataCtx::deliver_stream_tail() {
    co_await deliver_stream_tail(_clock.limits.drain_timeout);
}

asio::awaitable<void> DeviceSessionDataCtx::deliver_stream_tail(double within) {
    if (!_consumer_seat.occupied()) co_return;  // no consumer: nobody to deliver to
    const uint64_t asked = _tail_requested.fetch_add(1) + 1;
    _arrivals->ring();
    // Bounded in real time, in steps, whatever clock the context was given: a stuck consumer
    // holds the caller no longer than `within`. The delivery rings; the steps only bound.
    constexpr double kStep = 0.1;
    const double limit = within > 0 ? std::min(within, 86400.0) : 0.0;
    const auto steps = static_cast<int64_t>(std::ceil(limit / kStep));
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(kStep));
    for (int64_t i = 0; i < steps && _tail_delivered.load() < asked; ++i) {
        if (!_is_running.load() || !_consumer_seat.occupied()) co_return;
        co_await _tail_delivered_bell->wait(wait);
    }
    if (_tail_delivered.load() < asked) _log.w(TAG, "the stream's last samples were not delivered in time");
}

asio::awaitable<void> DeviceSessionDataCtx::_restart_streaming() {
    if (_is_restarting_stream.exchange(true)) co_return;
    detail::ClearOnExit restarting{_is_restarting_stream};
    try {
        _log.w(TAG, "Illegal package index jump persisted > 5s, restarting data notification for " + deviceMac);
        co_await stop_streaming();
        if (!_is_running.load()) co_return;  // closed meanwhile: the stream stays stopped
        co_await start_streaming();
        _illegal_jump_start_time.store(std::nullopt);
    } catch (const std::exception& e) {
        if (is_cancellation(std::current_exception())) throw;
        _log.exception(TAG, "Restart streaming failed for " + deviceMac + ": " + e.what());
    }
}

}  // namespace sensor
