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
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace ble::sim {

class SimClock {
public:
    using Duration = std::chrono::nanoseconds;

    // What paces the clock in real time: the steady clock unless a test injects its own.
    struct Pacing {
        // Monotonic time, on any origin.
        std::function<Duration()> now;
        // Blocks on `cv` (`lock` holds its mutex) until `woken()` holds or, when a deadline
        // is given, until now() reaches it. May return early: the caller looks again.
        std::function<void(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           std::optional<Duration> deadline, const std::function<bool()>& woken)>
            sleep;
    };
    static Pacing steady_pacing();

    // `wall_epoch_ms`: the wall-clock time (Unix ms) that simulation time 0 stands for.
    explicit SimClock(int64_t wall_epoch_ms = 1'700'000'000'000);
    ~SimClock();
    SimClock(const SimClock&) = delete;
    SimClock& operator=(const SimClock&) = delete;

    // Inside an event: the event's time. Elsewhere, while paced: real time in steps of
    // the pacing's resolution, never past an event that has not run yet.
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

    // From inside an event: runs `fn` once every event due at the same instant has run
    // (so a hand-over can serve them all at once); for the pacing thread, everything due
    // when it woke is one instant. Outside an event it runs at once.
    void at_instant_end(std::function<void()> fn);

    // Paces the clock with real time on a thread of its own, which sleeps until the next
    // event is due (or an earlier one is scheduled): an idle clock costs no wake-ups.
    // Off that thread, time is seen in steps of `resolution`, so writes made close
    // together (an aligned start of several sensors) share one simulated instant.
    void start_realtime(Duration resolution = std::chrono::milliseconds(5), Pacing pacing = {});
    void stop_realtime();
    // Makes the pacing thread look at its time again (an injected pacing that moved).
    void repace();

private:
    struct Key {
        Duration at;
        uint64_t id;
        bool operator<(const Key& o) const { return at != o.at ? at < o.at : id < o.id; }
    };
    struct Paced {
        Pacing pacing;
        Duration resolution;
        Duration sim_origin;     // simulation time when pacing started
        Duration pacing_origin;  // the pacing's time then
    };

    // `one_instant`: everything due by `target` counts as one instant (the pacing's catch-up).
    void advance_until(Duration target, bool one_instant);
    void run_instant_ends();
    void pace();
    // Real time on the simulation's scale; `_mu` held, pacing on.
    Duration paced_time_locked() const;

    const int64_t _wall_epoch_ms;
    mutable std::mutex _mu;
    std::mutex _advance_mu;  // one advancing thread at a time
    std::atomic<int64_t> _now_ns{0};
    uint64_t _next_id = 1;
    std::map<Key, std::function<void()>> _events;
    std::map<uint64_t, Duration> _index;
    std::vector<std::function<void()>> _instant_ends;  // the advancing thread's only

    // Pacing: `_paced` and `_pacer_sleeps_until` under `_mu`, the rest under `_rt_mu`.
    std::atomic<bool> _pacing_on{false};
    std::optional<Paced> _paced;
    Duration _pacer_sleeps_until = Duration::min();  // an earlier event must wake it
    std::mutex _rt_mu;
    std::condition_variable _rt_cv;
    bool _rt_stop = false;
    bool _rt_wake = false;
    std::thread _rt_thread;
};

}  // namespace ble::sim
