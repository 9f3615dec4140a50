#pragma once
// Thread-safe first-in first-out queue with an optional bound on its entry count.
//
// Entries live in one growable ring that is reused once it has grown to the
// largest fill so far, so a queue that is filled and emptied in steady state does
// not allocate (std::deque allocates a block every few entries). A bounded ring
// never grows past its bound; an unbounded one lets its storage go when a burst has
// drained, so a spike does not pin memory.
//
// The queue can also keep a few spare entries that a consumer is done with
// (`try_get_recycling`), for a producer to refill instead of building new ones
// (`try_put_reusing`): entries that own storage, such as byte vectors, then travel
// round between the two threads without a heap allocation per entry.
//
// A consumer that waits on an event loop rather than on the queue can have a listener
// called after every put (`set_put_listener`), so it wakes on arrival instead of polling.
//
// A producer may attach a number to an entry (a notification's arrival time), handed to
// the consumer with it (`try_get_recycling(done, &tag)`); an entry put without one carries
// `kNoTag`.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace sensor {

template <typename T>
class BoundedQueue {
public:
    // Spare entries kept at most; a spare beyond that is dropped.
    static constexpr size_t kMaxSpares = 32;
    // An unbounded ring larger than this lets its storage go when it empties.
    static constexpr size_t kRetainedUnboundedSlots = 4096;
    static constexpr int64_t kNoTag = INT64_MIN;

    // maxsize 0 means unbounded. A producer that refills many entries in a row (a
    // whole queue at a time) may keep more spares than kMaxSpares.
    explicit BoundedQueue(size_t maxsize = 0, size_t max_spares = kMaxSpares)
        : _maxsize(maxsize), _max_spares(max_spares) {}

    size_t maxsize() const { return _maxsize; }

    bool try_put(T item) {
        Listener listener;
        {
            std::lock_guard lock(_mutex);
            if (full_locked()) return false;
            push_locked(std::move(item));
            listener = _put_listener;
        }
        announce(listener);
        return true;
    }

    // Called, outside the queue's lock, after every put from then on; nullptr ends it.
    void set_put_listener(std::function<void()> listener) {
        std::lock_guard lock(_mutex);
        _put_listener = listener ? std::make_shared<const std::function<void()>>(std::move(listener)) : nullptr;
    }

    // Puts an entry built by `fill(T&)` from a spare (emptied, keeping its storage) or
    // from a new T when none is kept, without waiting; false, with nothing built, when the queue is full. `fill` runs
    // under the queue's lock: keep it to copying into the entry.
    template <typename Fill>
    bool try_put_reusing(Fill&& fill, int64_t tag = kNoTag) {
        Listener listener;
        {
            std::lock_guard lock(_mutex);
            if (full_locked()) return false;
            T item = take_spare_locked();
            fill(item);
            push_locked(std::move(item), tag);
            listener = _put_listener;
        }
        announce(listener);
        return true;
    }

    // Waits up to `timeout` for room; false when the queue stayed full.
    template <typename Rep, typename Period>
    bool put(T item, std::chrono::duration<Rep, Period> timeout) {
        Listener listener;
        {
            std::unique_lock lock(_mutex);
            if (!_not_full.wait_for(lock, timeout, [&] { return !full_locked(); })) return false;
            push_locked(std::move(item));
            listener = _put_listener;
        }
        announce(listener);
        return true;
    }

    // Like put, but moves `item` in only when there is room: on a time-out the
    // caller still holds it and can try again.
    template <typename Rep, typename Period>
    bool put_or_keep(T& item, std::chrono::duration<Rep, Period> timeout, int64_t tag = kNoTag) {
        Listener listener;
        {
            std::unique_lock lock(_mutex);
            if (!_not_full.wait_for(lock, timeout, [&] { return !full_locked(); })) return false;
            push_locked(std::move(item), tag);
            listener = _put_listener;
        }
        announce(listener);
        return true;
    }

    std::optional<T> try_get(int64_t* tag = nullptr) {
        std::optional<T> item;
        {
            std::lock_guard lock(_mutex);
            if (_count == 0) return std::nullopt;
            item.emplace(pop_locked(tag));
        }
        _not_full.notify_one();
        return item;
    }

    // As try_get, and keeps `done` (an entry the caller has finished with) as a
    // spare for `try_put_reusing`, in the same lock. `tag`, when given, receives the entry's tag.
    std::optional<T> try_get_recycling(T&& done, int64_t* tag = nullptr) {
        std::optional<T> item;
        {
            std::lock_guard lock(_mutex);
            keep_spare_locked(std::move(done));
            if (_count == 0) return std::nullopt;
            item.emplace(pop_locked(tag));
        }
        _not_full.notify_one();
        return item;
    }

    // Waits up to `timeout` for an entry.
    template <typename Rep, typename Period>
    std::optional<T> get(std::chrono::duration<Rep, Period> timeout) {
        std::optional<T> item;
        {
            std::unique_lock lock(_mutex);
            if (!_not_empty.wait_for(lock, timeout, [&] { return _count != 0; })) return std::nullopt;
            item.emplace(pop_locked());
        }
        _not_full.notify_one();
        return item;
    }

    size_t size() const {
        std::lock_guard lock(_mutex);
        return _count;
    }

    bool empty() const { return size() == 0; }

    // Drops every entry (spares too).
    void clear() {
        {
            std::lock_guard lock(_mutex);
            while (_count != 0) pop_locked();
            _spares.clear();
            release_idle_storage_locked();
        }
        _not_full.notify_all();
    }

private:
    using Listener = std::shared_ptr<const std::function<void()>>;

    void announce(const Listener& listener) {
        _not_empty.notify_one();
        if (listener) (*listener)();
    }

    bool full_locked() const { return _maxsize != 0 && _count >= _maxsize; }

    void push_locked(T&& item, int64_t tag = kNoTag) {
        if (_count == _ring.size()) grow_locked();
        Slot& slot = _ring[(_head + _count) % _ring.size()];
        slot.item.emplace(std::move(item));
        slot.tag = tag;
        ++_count;
    }

    T pop_locked(int64_t* tag = nullptr) {
        Slot& slot = _ring[_head];
        T item = std::move(*slot.item);
        slot.item.reset();
        if (tag) *tag = slot.tag;
        _head = (_head + 1) % _ring.size();
        if (--_count == 0) {
            _head = 0;
            release_idle_storage_locked();
        }
        return item;
    }

    void grow_locked() {
        size_t slots = _ring.empty() ? 8 : _ring.size() * 2;
        if (_maxsize != 0 && slots > _maxsize) slots = _maxsize;
        std::vector<Slot> bigger(slots);
        for (size_t i = 0; i < _count; ++i) bigger[i] = std::move(_ring[(_head + i) % _ring.size()]);
        _ring = std::move(bigger);
        _head = 0;
    }

    // Only an unbounded ring past its retained size lets go, and only when empty.
    void release_idle_storage_locked() {
        if (_maxsize == 0 && _count == 0 && _ring.size() > kRetainedUnboundedSlots) {
            std::vector<Slot>().swap(_ring);
            _head = 0;
        }
    }

    void keep_spare_locked(T&& done) {
        if (_spares.size() < _max_spares) {
            if (_spares.capacity() == 0) _spares.reserve(std::min(_max_spares, kMaxSpares));
            _spares.push_back(std::move(done));
        }
    }

    // A spare comes out emptied where T can be, so a fill that appends starts clean.
    T take_spare_locked() {
        if (_spares.empty()) return T{};
        T item = std::move(_spares.back());
        _spares.pop_back();
        if constexpr (requires { item.clear(); }) item.clear();
        return item;
    }

    const size_t _maxsize;
    const size_t _max_spares;
    mutable std::mutex _mutex;
    std::condition_variable _not_empty;
    std::condition_variable _not_full;
    struct Slot {
        std::optional<T> item;
        int64_t tag = kNoTag;
    };
    std::vector<Slot> _ring;  // entries at _head .. _head + _count, wrapping
    size_t _head = 0;
    size_t _count = 0;
    std::vector<T> _spares;
    Listener _put_listener;
};

}  // namespace sensor
