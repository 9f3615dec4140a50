// Link-health probing and the forced disconnect of a half-dead link.
#include <stdexcept>

#include "sensor/data_path/stream_decoder/data_ctx_internal.h"
#include "sensor/data_path/stream_decoder/device_client.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace sensor {

// Decides when a silent or unresponsive link is dead and tears it down so that a reconnect can
// follow. Data silence starts a battery-level request on the client loop; repeated failures of it,
// or of the commands reported to note_command_channel_result, end in _force_half_dead_disconnect.
// Atomics carry the state between callers and the loop: the in-flight flag holds back a second
// probe, a backoff time spaces probes out, and the disconnecting flag blocks further probes and
// disconnects until start_streaming clears it.
void DeviceSessionDataCtx::_check_liveness_probe(double silence_elapsed) {
    if (_half_dead_disconnecting.load() || _liveness_probe_in_flight.load()) return;
    const double now = _clock.wall();
    if (silence_elapsed < LIVENESS_SILENCE_THRESHOLD) return;
    if (now < _liveness_probe_backoff_until.load()) return;
    auto loop = vorlix ? vorlix->vorlix_event_loop() : nullptr;
    if (!loop || loop->is_closed()) return;
    // Raised before posting: raised afterwards, it could overwrite the reset of a probe that had
    // already finished, and no later probe would start.
    _liveness_probe_in_flight.store(true);
    try {
        _post_to_client_loop([](std::shared_ptr<DeviceSessionDataCtx> self) { return self->_liveness_probe(); });
    } catch (const std::exception& e) {
        // The probe never got onto the loop, so nothing else would lower the flag.
        _liveness_probe_in_flight.store(false);
        _log.exception(TAG, "Failed to schedule liveness probe for " + deviceMac + ": " + e.what());
    }
}

asio::awaitable<void> DeviceSessionDataCtx::_liveness_probe() {
    std::optional<int> result;
    try {
        // Without a client the result stays empty and counts as a failed probe.
        if (vorlix)
            result = co_await with_timeout(detail::holding(vorlix, vorlix->request_battery_level()),
                                           detail::seconds_to_duration(_clock.limits.liveness_probe_timeout),
                                           TimeoutPolicy::abandon);
    } catch (const std::exception& e) {
        // A cancelled request says nothing about the link, so no failure is counted; the flag is
        // still released before the cancellation travels on.
        if (is_cancellation(std::current_exception())) {
            _liveness_probe_in_flight.store(false);
            throw;
        }
        result.reset();  // no answer, or no answer in time
    }
    _liveness_probe_in_flight.store(false);
    if (!_is_running.load()) co_return;  // closed while the request ran
    if (result) {
        // One answer ends the run, so failures must follow each other to reach the limit.
        _liveness_probe_failures.store(0);
        _liveness_probe_backoff_until.store(_clock.wall() + LIVENESS_PROBE_OK_BACKOFF);
        _log.d(TAG, "Liveness probe ok for " + deviceMac + " (link alive, no data)");
        co_return;
    }
    // fetch_add returns the old count: after one earlier failure it gives 1, and this failure is
    // number 2.
    const int failures = _liveness_probe_failures.fetch_add(1) + 1;
    _log.w(TAG, "Liveness probe failed (" + std::to_string(failures) + "/" +
                    std::to_string(LIVENESS_PROBE_MAX_FAILURES) + ") for " + deviceMac +
                    ": no data and ATT not responding");
    if (failures < LIVENESS_PROBE_MAX_FAILURES) {
        _liveness_probe_backoff_until.store(_clock.wall() + LIVENESS_PROBE_FAIL_RETRY);
        co_return;
    }
    co_await _force_half_dead_disconnect("data silence + probe failures");
}

void DeviceSessionDataCtx::note_command_channel_result(bool ok) {
    if (ok) {
        _cmd_channel_failures.store(0);
        return;
    }
    const int failures = _cmd_channel_failures.fetch_add(1) + 1;
    _log.w(TAG, "Command channel failure (" + std::to_string(failures) + "/" +
                    std::to_string(CMD_CHANNEL_MAX_FAILURES) + ") for " + deviceMac +
                    ": data flowing but ATT not responding");
    // When one of these conditions holds the disconnect back, the count is kept, so at the limit
    // the next failure tries again.
    if (failures < CMD_CHANNEL_MAX_FAILURES || _half_dead_disconnecting.load() || !isDataTransfering() ||
        _is_restarting_stream.load() || !vorlix)
        return;
    auto loop = vorlix->vorlix_event_loop();
    if (!loop || loop->is_closed()) return;
    // Cleared before posting, so the next failures count from zero instead of each asking for
    // another disconnect.
    _cmd_channel_failures.store(0);
    post_half_dead_disconnect("command channel not responding");
}

bool DeviceSessionDataCtx::post_half_dead_disconnect(std::string reason) {
    try {
        _post_to_client_loop([reason](std::shared_ptr<DeviceSessionDataCtx> self) {
            return self->_force_half_dead_disconnect(reason);
        });
        return true;
    } catch (const std::exception& e) {
        _log.exception(TAG, "Failed to schedule half-dead disconnect for " + deviceMac + ": " + e.what());
        return false;
    }
}

asio::awaitable<void> DeviceSessionDataCtx::_force_half_dead_disconnect(std::string reason) {
    if (!_is_running.load()) co_return;  // a closed context no longer owns the link
    // Test and set are one step, so when the probe and the command channel both ask, one goes on
    // and the other returns.
    if (_half_dead_disconnecting.exchange(true)) co_return;
    _log.w(TAG, "Half-dead link detected for " + deviceMac + " (" + reason + "), force disconnect and reconnect");
    try {
        if (!vorlix) throw std::runtime_error("no device client");
        co_await with_timeout(detail::holding(vorlix, vorlix->disconnect()),
                              detail::seconds_to_duration(_clock.limits.force_disconnect_timeout),
                              TimeoutPolicy::abandon);
    } catch (const std::exception& e) {
        if (is_cancellation(std::current_exception())) throw;
        // A failed or timed-out disconnect does not end the sequence; the reconnect is requested
        // all the same.
        _log.w(TAG, "Force disconnect failed for " + deviceMac + ": " + e.what());
    }
    if (_on_reconnect_request) {
        try {
            _on_reconnect_request();
        } catch (...) {
            _log.exception(TAG, "Reconnect request failed for " + deviceMac + ": " +
                                    failure_text(std::current_exception()));
        }
    }
}

}  // namespace sensor
