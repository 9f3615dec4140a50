#pragma once
// The worker's automatic reconnect and the user disconnect. After a link loss the device's
// last connect command is repeated, one attempt at a time, each one a pause after it was
// scheduled and each guarded by a result watchdog; a budget of attempts bounds the chain and
// a user disconnect ends it. The state lives in each device's ReconnectRecord of the
// connection core's table; this object holds only the limits and the timers' clock.
//
// Threads: scheduling and cancelling may be called from any thread; attempts run on the
// worker's main loop; watchdogs fire on threads of their own.
#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "sensor/base/common_tools/one_shot_timer.h"
#include "sensor/worker/worker_connection/connection_core.h"

namespace sensor {

// Budgets and delays of the automatic reconnect; tests shorten them and inject the clock.
struct ReconnectTiming {
    static constexpr int MAX_RECONNECT_ATTEMPTS = 5;
    static constexpr double RECONNECT_DELAY_SECONDS = 1.0;
    static constexpr double RECONNECT_WATCHDOG_SECONDS = 40.0;

    int max_attempts = MAX_RECONNECT_ATTEMPTS;
    std::chrono::milliseconds delay = detail::ms_of(RECONNECT_DELAY_SECONDS);
    std::chrono::milliseconds watchdog = detail::ms_of(RECONNECT_WATCHDOG_SECONDS);
    // Clock of the pause before each attempt and of the watchdogs; the steady clock when null.
    std::shared_ptr<TimerClock> clock;
};

class AutoReconnect : public std::enable_shared_from_this<AutoReconnect> {
public:
    static std::shared_ptr<AutoReconnect> create(std::shared_ptr<ConnectionCore> core, ReconnectTiming timing = {});

    const ReconnectTiming& timing() const { return _timing; }

    // Counts one attempt against the device's budget and posts it to the main loop; skips
    // while the user wants the device disconnected, without a record, after a cancel, or
    // while an attempt is scheduled or running. A used-up budget is reported as an error.
    void schedule(RadioWorker& worker, const std::string& mac);
    // Marks the device's reconnect as ended by the user: disarms its watchdog, cancels the
    // scheduled or running attempt and makes a connect of that attempt stale. Idempotent.
    void cancel(RadioWorker& worker, const std::string& mac);
    // Tears down a connection whose link is dead but was never reported lost, then schedules
    // (device command loop). `client` names the connection meant; another one is left alone.
    asio::awaitable<void> cleanup_and_reconnect(RadioWorker& worker, std::string mac, const void* client);
    // Gives every exhausted, idle, disconnected device a fresh budget and schedules it
    // (called when a dongle became free).
    void retry_pending(RadioWorker& worker);

    // The "disconnect" command (device command loop).
    asio::awaitable<void> user_disconnect(RadioWorker& worker, QueueMessage cmd);

    // One attempt (main loop), and its watchdog.
    asio::awaitable<void> run_attempt(RadioWorker& worker, std::string mac);
    void arm_watchdog(RadioWorker& worker, const std::string& mac, int attempt);
    void disarm_watchdog(const std::string& mac, std::optional<int> attempt = std::nullopt);
    void watchdog_fired(RadioWorker& worker, const std::string& mac, int attempt);

    ConnectionCore& core() { return *_core; }

private:
    AutoReconnect(std::shared_ptr<ConnectionCore> core, ReconnectTiming timing);
    asio::awaitable<void> delayed_attempt(RadioWorker& worker, std::string mac, std::shared_ptr<OneShotTimer> pause,
                                          Future<void> pause_over);
    // Clears the device's scheduled attempt when it is still `handle`.
    void clear_task_if(const std::string& mac, const FutureHandle& handle);
    asio::awaitable<void> watchdog_cleanup(RadioWorker& worker, std::string mac, std::optional<std::string> spec);

    const std::shared_ptr<ConnectionCore> _core;
    const ReconnectTiming _timing;
};

// Fills the core's reconnect seams and the "disconnect" and reconnect-cancel entries.
std::shared_ptr<AutoReconnect> install_reconnect_handlers(WorkerHandlers& handlers,
                                                          std::shared_ptr<ConnectionCore> core,
                                                          ReconnectTiming timing = {});

}  // namespace sensor
