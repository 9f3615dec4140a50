#pragma once
// Clocks, sleeps and time limits of a device data context. The defaults are the
// kit's real values; tests inject a fake clock and short limits so that no test
// waits real seconds.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <functional>

namespace sensor {

class AsyncDoorbell;

struct DataCtxLimits {
    double watchdog_interval = 1.0;            // wait between two watchdog cycles; 0: no watchdog (an offline context)
    double watchdog_timeout = 5.0;             // consumer silence reported as a stall (strictly greater)
    size_t raw_buf_clear_threshold = 1500;     // raw-queue entries thrown away on a stall (strictly greater)
    double illegal_jump_timeout = 5.0;         // persisting index jump that restarts the stream
    double reconnect_after_disconnect = 3.0;   // link seen down before a reconnect is requested
    double recent_cmd_failure_window = 30.0;   // a command failure younger than this is recent
    double watchdog_join_timeout = 1.0;        // close waits this long for the watchdog thread
    double drain_timeout = 5.0;                // stop waits this long for the raw queue to drain
    double drain_poll = 0.1;                   // step of that wait
    double init_retry_delay = 0.5;             // pause between two initialisation attempts
    double emg_switch_pause = 0.5;             // pause after the EMG function switch
    // Bounds that keep the link-health in-flight flags from sticking on a hung client.
    double liveness_probe_timeout = 10.0;
    double force_disconnect_timeout = 10.0;
};

struct DataCtxClock {
    std::function<double()> wall;  // Unix seconds
    std::function<double()> mono;  // monotonic seconds
    // Suspends the calling coroutine without blocking its loop.
    std::function<asio::awaitable<void>(double seconds)> sleep;
    // The consumer's pause while its raw queue is empty: returns when the doorbell rings
    // (a notification for the consumer, a close, a stream start), or after `seconds`. Left
    // unset, it is the doorbell's wait without a time limit, or the injected `sleep` of
    // `seconds` when only that was given.
    std::function<asio::awaitable<void>(AsyncDoorbell& arrivals, double seconds)> idle_wait;
    DataCtxLimits limits;

    // Fills every unset function with the real one.
    DataCtxClock with_defaults() const;
};

}  // namespace sensor
