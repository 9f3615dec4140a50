#pragma once
// Time limits and the pacing clock of capture replay, in one place so tests can inject
// their own.
#include <chrono>
#include <functional>

#include <asio/awaitable.hpp>

namespace sensor {

struct ReplayTiming {
    double max_gap_seconds = 5.0;         // longest pause between two data records (of a group: of any member)
    double wait_slice = 0.1;              // pause, pacing and group waits check their flags this often
    double queue_full_retry = 0.01;       // a full raw queue is tried again after this
    double config_drain_limit = 10.0;     // data of the previous configuration drains at most this long
    double config_drain_poll = 0.01;
    double config_settle = 0.05;          // once, before a later configuration is applied
    double end_drain_limit = 30.0;        // the raw queue drains at most this long at the end
    double end_drain_poll = 0.05;
    double end_settle = 0.5;              // lets the decoder deliver what it took last
    double group_start_delay = 0.3;       // a group's time zero lies this far after its creation
    std::chrono::milliseconds data_loop_restart_pause{500};

    // Monotonic seconds; empty: the worker's monotonic clock, which the pause command also
    // reads to shift a group's start.
    std::function<double()> now;
    // Suspends the calling coroutine; empty: a timer on its loop.
    std::function<asio::awaitable<void>(double seconds)> sleep;
};

}  // namespace sensor
