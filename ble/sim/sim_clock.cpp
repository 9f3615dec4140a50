#include "ble/sim/sim_clock.h"

namespace ble::sim {

SimClock::SimClock(int64_t wall_epoch_ms) : _wall_epoch_ms(wall_epoch_ms) {}

SimClock::~SimClock() { stop_realtime(); }

SimClock::Duration SimClock::now() const { return Duration(_now_ns.load()); }

int64_t SimClock::wall_ms() const {
    return _wall_epoch_ms + std::chrono::duration_cast<std::chrono::milliseconds>(now()).count();
}

uint64_t SimClock::schedule_at(Duration at, std::function<void()> fn) {
    std::lock_guard lock(_mu);
    uint64_t id = _next_id++;
    _events.emplace(Key{at, id}, std::move(fn));
    _index.emplace(id, at);
    return id;
}

uint64_t SimClock::schedule_after(Duration delay, std::function<void()> fn) {
    return schedule_at(now() + delay, std::move(fn));
}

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
    Duration target = now() + by;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(_mu);
            auto it = _events.begin();
            if (it == _events.end() || it->first.at > target) break;
            // Time never goes back, even for an event scheduled in the past.
            if (it->first.at.count() > _now_ns.load()) _now_ns = it->first.at.count();
            fn = std::move(it->second);
            _index.erase(it->first.id);
            _events.erase(it);
        }
        fn();
    }
    if (target.count() > _now_ns.load()) _now_ns = target.count();
}

void SimClock::advance_to(Duration target) {
    Duration current = now();
    advance(target > current ? target - current : Duration::zero());
}

void SimClock::start_realtime(std::chrono::milliseconds step) {
    std::lock_guard lock(_rt_mu);
    if (_rt_thread.joinable()) return;
    _rt_stop = false;
    _rt_thread = std::thread([this, step] {
        auto last = std::chrono::steady_clock::now();
        std::unique_lock lk(_rt_mu);
        while (!_rt_cv.wait_for(lk, step, [this] { return _rt_stop; })) {
            auto t = std::chrono::steady_clock::now();
            lk.unlock();
            advance(std::chrono::duration_cast<Duration>(t - last));
            lk.lock();
            last = t;
        }
    });
}

void SimClock::stop_realtime() {
    std::thread t;
    {
        std::lock_guard lock(_rt_mu);
        _rt_stop = true;
        t = std::move(_rt_thread);
    }
    _rt_cv.notify_all();
    if (t.joinable()) t.join();
}

}  // namespace ble::sim
