/*
 * Runs scheduled events in time order, either on a caller's thread through advance() or on a
 * pacing thread that follows a real or injected clock. Both routes hold _advance_mu and end in
 * advance_until(), which moves _now_ns, runs events without holding _mu, and lets queued
 * instant-end functions go before time moves on. _events is ordered by time and id, _index leads
 * from an id back to its time, and the two change together under _mu. Where _rt_mu and _mu are
 * both held, _rt_mu is taken first.
 */
#include "ble/sim/sim_clock.h"

#include <algorithm>

namespace ble::sim {
namespace {

// The clock whose events this thread is running, if any: there, now() is the event's time.
thread_local const SimClock* t_advancing = nullptr;

// Restores the previous clock rather than null, so an event of one clock that advances another
// gets its own time back afterwards.
struct AdvancingScope {
    explicit AdvancingScope(const SimClock* clock) : previous(t_advancing) { t_advancing = clock; }
    ~AdvancingScope() { t_advancing = previous; }
    const SimClock* previous;
};

}  // namespace

SimClock::Pacing SimClock::steady_pacing() {
    using Steady = std::chrono::steady_clock;
    return {[] { return std::chrono::duration_cast<Duration>(Steady::now().time_since_epoch()); },
            [](std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::optional<Duration> deadline,
               const std::function<bool()>& woken) {
                if (!deadline) {
                    cv.wait(lock, woken);
                    return;
                }
                cv.wait_until(lock, Steady::time_point(std::chrono::duration_cast<Steady::duration>(*deadline)), woken);
            }};
}

SimClock::SimClock(int64_t wall_epoch_ms) : _wall_epoch_ms(wall_epoch_ms) {}

SimClock::~SimClock() { stop_realtime(); }

SimClock::Duration SimClock::now() const {
    if (!_pacing_on.load() || t_advancing == this) return Duration(_now_ns.load());
    std::lock_guard lock(_mu);
    const Duration reached(_now_ns.load());
    if (!_paced) return reached;
    Duration seen = paced_time_locked();
    const Paced& p = *_paced;
    // With a 5 ms resolution and pacing begun at simulation time 0, 12.7 ms of real time reads as
    // 10 ms. An event still waiting at 8 ms then holds the reading at 8.
    if (p.resolution.count() > 0) seen = p.sim_origin + (seen - p.sim_origin) / p.resolution * p.resolution;
    if (!_events.empty()) seen = std::min(seen, _events.begin()->first.at);
    return std::max(reached, seen);
}

SimClock::Duration SimClock::paced_time_locked() const {
    const Paced& p = *_paced;
    return p.sim_origin + std::max(Duration::zero(), p.pacing.now() - p.pacing_origin);
}

int64_t SimClock::wall_ms() const {
    return _wall_epoch_ms + std::chrono::duration_cast<std::chrono::milliseconds>(now()).count();
}

uint64_t SimClock::schedule_at(Duration at, std::function<void()> fn) {
    uint64_t id;
    bool earlier_than_pacer;
    {
        std::lock_guard lock(_mu);
        id = _next_id++;
        _events.emplace(Key{at, id}, std::move(fn));
        _index.emplace(id, at);
        // Duration::min() means the pacer is awake and needs no wake, Duration::max() that it
        // sleeps without a deadline.
        earlier_than_pacer = at < _pacer_sleeps_until;
        if (earlier_than_pacer) _pacer_sleeps_until = Duration::min();  // one wake is enough
    }
    // Runs after _mu is released: pace() takes _mu while holding _rt_mu, and the opposite order
    // here could deadlock.
    if (earlier_than_pacer) repace();
    return id;
}

uint64_t SimClock::schedule_after(Duration delay, std::function<void()> fn) {
    return schedule_at(now() + delay, std::move(fn));
}

// An event that has started is already out of _index, so cancelling it does nothing.
void SimClock::cancel(uint64_t id) {
    std::lock_guard lock(_mu);
    auto it = _index.find(id);
    if (it == _index.end()) return;
    _events.erase(Key{it->second, id});
    _index.erase(it);
}

size_t SimClock::pending_events() const {
    std::lock_guard lock(_mu);
    return _events.size();
}

void SimClock::advance(Duration by) {
    std::lock_guard advancing(_advance_mu);
    advance_until(Duration(_now_ns.load()) + by, false);
}

void SimClock::advance_to(Duration target) {
    std::lock_guard advancing(_advance_mu);
    advance_until(std::max(target, Duration(_now_ns.load())), false);
}

// With events at 5, 5 and 8 ms, a plain advance runs both at 5, then the instant-end functions,
// then the one at 8. With one_instant set, all three run before those functions. The loop looks
// again after them, because they may schedule events that are due as well.
void SimClock::advance_until(Duration target, bool one_instant) {
    AdvancingScope scope(this);
    try {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(_mu);
                auto it = _events.begin();
                const bool due = it != _events.end() && it->first.at <= target;
                // Time never goes back, even for an event scheduled in the past.
                const bool same_instant = due && (one_instant || it->first.at.count() <= _now_ns.load());
                if (!same_instant && !_instant_ends.empty()) {
                    // The instant is over: its hand-overs go before time moves on.
                } else if (!due) {
                    break;
                } else {
                    if (it->first.at.count() > _now_ns.load()) _now_ns = it->first.at.count();
                    // The event leaves both maps before it runs, and it runs without _mu, so it
                    // can schedule or cancel others.
                    fn = std::move(it->second);
                    _index.erase(it->first.id);
                    _events.erase(it);
                }
            }
            if (fn) fn();
            else run_instant_ends();
        }
    } catch (...) {
        // Hand-overs queued before the exception still go out. Time stays at the failed event
        // instead of moving on to the target.
        run_instant_ends();
        throw;
    }
    if (target.count() > _now_ns.load()) _now_ns = target.count();
}

void SimClock::at_instant_end(std::function<void()> fn) {
    if (t_advancing != this) {
        fn();
        return;
    }
    // Needs no lock: the check above lets through only the thread that is advancing this clock,
    // and that thread holds _advance_mu.
    _instant_ends.push_back(std::move(fn));
}

void SimClock::run_instant_ends() {
    // Moved out first, so a function that queues another does not change the vector being walked.
    auto ends = std::move(_instant_ends);
    _instant_ends.clear();
    for (auto& fn : ends) fn();
}

void SimClock::start_realtime(Duration resolution, Pacing pacing) {
    std::lock_guard lock(_rt_mu);
    if (_rt_thread.joinable()) return;
    if (!pacing.now || !pacing.sleep) pacing = steady_pacing();
    _rt_stop = false;
    _rt_wake = false;
    {
        std::lock_guard state(_mu);
        _paced = Paced{pacing, resolution, Duration(_now_ns.load()), pacing.now()};
        _pacing_on = true;
    }
    _rt_thread = std::thread([this] { pace(); });
}

void SimClock::pace() {
    Pacing pacing;
    {
        std::lock_guard lock(_mu);
        pacing = _paced->pacing;
    }
    std::unique_lock lk(_rt_mu);
    while (!_rt_stop) {
        Duration real;
        bool idle = false;
        std::optional<Duration> wake_at;  // on the pacing's time
        {
            std::lock_guard lock(_mu);
            real = paced_time_locked();
            auto next = _events.begin();
            if (next == _events.end() || next->first.at > real) {
                idle = true;
                _pacer_sleeps_until = next == _events.end() ? Duration::max() : next->first.at;
                // If pacing began at simulation time 100 ms and pacing time 5000 ms, an event at
                // 130 ms wakes the thread at 5030 ms.
                if (next != _events.end()) wake_at = _paced->pacing_origin + (next->first.at - _paced->sim_origin);
            }
        }
        if (idle) {
            pacing.sleep(lk, _rt_cv, wake_at, [this] { return _rt_stop || _rt_wake; });
            _rt_wake = false;
            std::lock_guard lock(_mu);
            _pacer_sleeps_until = Duration::min();  // awake: it looks at the events anyway
            continue;
        }
        // Everything due by now is already late: it goes over as one instant.
        lk.unlock();
        {
            // _rt_mu is free while events run, so repace() and stop_realtime() need not wait for
            // them to get it.
            std::lock_guard advancing(_advance_mu);
            advance_until(std::max(real, Duration(_now_ns.load())), true);
        }
        lk.lock();
    }
}

void SimClock::repace() {
    {
        std::lock_guard lock(_rt_mu);
        _rt_wake = true;
    }
    _rt_cv.notify_all();
}

void SimClock::stop_realtime() {
    std::thread t;
    {
        std::lock_guard lock(_rt_mu);
        _rt_stop = true;
        // Joined after the lock is released, since pace() needs _rt_mu to see _rt_stop and leave.
        // The pacing thread must not call this itself, as it would join itself.
        t = std::move(_rt_thread);
    }
    _rt_cv.notify_all();
    if (t.joinable()) t.join();
    // Time seen from outside while paced stays reached, so it never goes back.
    const Duration seen = now();
    std::lock_guard lock(_mu);
    if (seen.count() > _now_ns.load()) _now_ns = seen.count();
    _paced.reset();
    _pacing_on = false;
    _pacer_sleeps_until = Duration::min();
}

}  // namespace ble::sim
