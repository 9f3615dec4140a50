#pragma once
// Time limits of the worker proxy, in one place so tests can shorten them.
#include <chrono>

namespace sensor {

struct WorkerProxyTiming {
    std::chrono::milliseconds worker_join{5000};         // worker's own end after the terminate command
    std::chrono::milliseconds forced_join{2000};         // worker's end after the forced terminate
    std::chrono::milliseconds result_thread_join{2000};  // "WorkerProxy result"
    std::chrono::milliseconds cmd_thread_join{2000};     // "WorkerProxy cmd"
    std::chrono::milliseconds terminate_put{2000};       // room for the terminate command on a full queue
    std::chrono::milliseconds request_put{1000};         // room for a request's command
    std::chrono::milliseconds read_timeout{20};          // one timed read of the result or data channel
    std::chrono::milliseconds idle_pause{1};             // after a pass in which neither read gave a message
    // Reaping a worker whose channels have ended. A process's descriptors close before its
    // exit-time work (exit handlers, sanitizer reports) is done, so this allows as long as
    // the worker's own shut-down; the wait ends as soon as the process is reaped.
    std::chrono::milliseconds exit_status_wait{5000};
};

// Default time limit of a request, in seconds.
inline constexpr double kDefaultRequestTimeout = 10.0;

}  // namespace sensor
