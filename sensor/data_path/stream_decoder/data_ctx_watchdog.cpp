// The data watchdog: one cycle of its rules.
#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "sensor/data_path/stream_decoder/data_ctx_internal.h"
#include "sensor/data_path/stream_decoder/device_client.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace sensor {

namespace {

// The watchdog must not hang on a consumer that is stuck while holding the
// decoding lock, so it waits only briefly for it.
constexpr auto kDecodeLockWait = std::chrono::milliseconds(50);
constexpr auto kDecodeLockRetry = std::chrono::milliseconds(1);

// The returned lock may not be held, so callers must test it. A thread that already owns the
// recursive mutex gets it at once.
std::unique_lock<std::recursive_mutex> lock_briefly(std::recursive_mutex& m) {
    std::unique_lock lock(m, std::try_to_lock);
    const auto give_up = std::chrono::steady_clock::now() + kDecodeLockWait;
    while (!lock && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(kDecodeLockRetry);
        lock.try_lock();
    }
    return lock;
}

}  // namespace

// Samples both buffers, then applies the rules in order: silence, stalled parsing, persistent
// index jump, lost link. The last three are reached only while the stream is on and packets wait
// in the raw queue.
void DeviceSessionDataCtx::_watchdog_cycle() {
    try {
        const size_t raw_qsize = _rawDataBuffer->size();
        size_t concat_len = _concatDataBuffer.published_size();  // exact below when the lock is free
        {
            // The inner scope frees the lock before the rules run, so decoding is not held up by
            // them.
            auto lock = lock_briefly(_decode_mutex);
            if (lock) concat_len = _concatDataBuffer.size();
        }
        const double elapsed = _clock.wall() - _last_progress_time.load();

        // Waiting packets show that the link delivers data, so probe failures from an earlier
        // silence no longer count.
        if (raw_qsize > 0) _liveness_probe_failures.store(0);

        // With an empty queue the lack of progress points to a silent device rather than to a slow
        // consumer, which is what the probe is meant to test.
        if (isDataTransfering() && raw_qsize == 0 && vorlix && !_is_restarting_stream.load())
            _check_liveness_probe(elapsed);

        if (!isDataTransfering() || raw_qsize == 0) return;

        const auto& limits = _clock.limits;
        if (elapsed > limits.watchdog_timeout) {
            _log.w(TAG, fmt::format("Data parsing appears stalled: no progress for {:.1f}s, raw_buf={}, concat_buf={}",
                                    elapsed, raw_qsize, concat_len));
            if (raw_qsize > limits.raw_buf_clear_threshold) {
                _log.w(TAG, fmt::format("Raw buffer too large ({}), clearing to protect memory", raw_qsize));
                try {
                    // Takes packets until the queue reports none. An exception here is swallowed
                    // so that the concat buffer is still dealt with below.
                    while (_rawDataBuffer->try_get()) {
                    }
                } catch (...) {
                }
                // Bytes kept here belong before the dropped packets and must not be joined to
                // those arriving after the gap.
                auto lock = lock_briefly(_decode_mutex);
                if (lock)
                    _concatDataBuffer.clear();
                else
                    _concat_clear_requested.store(true);  // the consumer empties it before its next append
                // Restarts the stall timer, giving the consumer a full watchdog_timeout before the
                // next clearing.
                _last_progress_time.store(_clock.wall());
            }
        }

        if (vorlix && !_is_restarting_stream.load() && isDataTransfering()) {
            // An empty value means no jump is pending. _restart_streaming empties it after a
            // successful start; if a restart fails, the time stays and a later cycle tries again.
            if (auto jump_start = _illegal_jump_start_time.load()) {
                const double jump_elapsed = _clock.wall() - *jump_start;
                if (jump_elapsed > limits.illegal_jump_timeout) {
                    _log.w(TAG, fmt::format("Illegal jump persisted for {:.1f}s, restarting stream for {}",
                                            jump_elapsed, deviceMac));
                    try {
                        _post_to_client_loop(
                            [](std::shared_ptr<DeviceSessionDataCtx> self) { return self->_restart_streaming(); });
                    } catch (const std::exception& e) {
                        _log.exception(TAG, "Failed to schedule stream restart for " + deviceMac + ": " + e.what());
                    }
                }
            }
        }

        if (_on_reconnect_request) {
            const bool link_up = vorlix && vorlix->has_link() && vorlix->is_connected();
            if (link_up) {
                // Both are reset so that the next outage is timed from its own beginning and may
                // send its own request.
                _disconnected_start_time.store(std::nullopt);
                _reconnect_requested.store(false);
                return;
            }
            // The first cycle that sees the link down stamps the time; later cycles keep it, so
            // the elapsed time covers the whole outage.
            if (!_disconnected_start_time.has_value()) _disconnected_start_time.store(_clock.wall());
            const double now = _clock.wall();
            const double disconnected_elapsed = now - _disconnected_start_time.load().value_or(now);
            const auto cmd_fail_time = vorlix ? vorlix->last_command_failure_time() : std::nullopt;
            // A client that has recorded no command failure counts as having no recent one, so a
            // plain disconnect does not trigger a request here.
            const bool recent_cmd_failure =
                cmd_fail_time && (_clock.wall() - *cmd_fail_time) < limits.recent_cmd_failure_window;
            if (disconnected_elapsed > limits.reconnect_after_disconnect && recent_cmd_failure &&
                !_reconnect_requested.load()) {
                _log.w(TAG, "Device disconnected after command failure, scheduling reconnect for " + deviceMac);
                // Set before the call, so an outage gets one request even when the callback
                // throws.
                _reconnect_requested.store(true);
                try {
                    _on_reconnect_request();
                } catch (...) {
                    _log.exception(TAG, "Reconnect request failed for " + deviceMac + ": " +
                                            failure_text(std::current_exception()));
                }
            }
        }
    } catch (...) {
        // Nothing may end the watchdog thread but its stop event.
        _log.exception(TAG, "Watchdog error: " + failure_text(std::current_exception()));
    }
}

}  // namespace sensor
