#pragma once
// The simulation's time. Nothing in the simulated radio reads the real clock: sensors
// schedule their packages here and tests move time forward with advance(), so minutes
// of streaming run in milliseconds and every run is the same. A demo paces the clock
// with real time (start_realtime).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace ble::sim {

class SimClock {
public:
    using Duration = std::chrono::nanoseconds;

    // `wall_epoch_ms`: the wall-clock time (Unix ms) that simulation time 0 stands for.
    explicit SimClock(int64_t wall_epoch_ms = 1'700'000'000'000);
    ~SimClock();
    SimClock(const SimClock&) = delete;
    SimClock& operator=(const SimClock&) = delete;

    Duration now() const;
    int64_t wall_ms() const;

    // Runs `fn` on the advancing thread once time reaches `at`; returns an id for cancel().
    uint64_t schedule_at(Duration at, std::function<void()> fn);
    uint64_t schedule_after(Duration delay, std::function<void()> fn);
    void cancel(uint64_t id);

    // Moves time forward, running every event due on the way in time order (events at
    // the same time in scheduling order). Events may schedule further events.
    void advance(Duration by);
    void advance_to(Duration target);
    size_t pending_events() const;

    // Paces the clock with the steady clock on a thread of its own.
    void start_realtime(std::chrono::milliseconds step = std::chrono::milliseconds(5));
    void stop_realtime();

private:
    struct Key {
        Duration at;
        uint64_t id;
        bool operator<(const Key& o) const { return at != o.at ? at < o.at : id < o.id; }
    };

    const int64_t _wall_epoch_ms;
    mutable std::mutex _mu;
    std::mutex _advance_mu;  // one advancing thread at a time
    std::atomic<int64_t> _now_ns{0};
    uint64_t _next_id = 1;
    std::map<Key, std::function<void()>> _events;
    std::map<uint64_t, Duration> _index;

    std::mutex _rt_mu;
    std::condition_variable _rt_cv;
    bool _rt_stop = false;
    std::thread _rt_thread;
};

}  // namespace ble::sim
