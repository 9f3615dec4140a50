#pragma once
// Thread-safe first-in first-out queue with an optional bound on its entry count.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace sensor {

template <typename T>
class BoundedQueue {
public:
    // maxsize 0 means unbounded.
    explicit BoundedQueue(size_t maxsize = 0) : _maxsize(maxsize) {}

    size_t maxsize() const { return _maxsize; }

    bool try_put(T item) {
        {
            std::lock_guard lock(_mutex);
            if (full_locked()) return false;
            _items.push_back(std::move(item));
        }
        _not_empty.notify_one();
        return true;
    }

    // Waits up to `timeout` for room; false when the queue stayed full.
    template <typename Rep, typename Period>
    bool put(T item, std::chrono::duration<Rep, Period> timeout) {
        {
            std::unique_lock lock(_mutex);
            if (!_not_full.wait_for(lock, timeout, [&] { return !full_locked(); })) return false;
            _items.push_back(std::move(item));
        }
        _not_empty.notify_one();
        return true;
    }

    // Like put, but moves `item` in only when there is room: on a time-out the
    // caller still holds it and can try again.
    template <typename Rep, typename Period>
    bool put_or_keep(T& item, std::chrono::duration<Rep, Period> timeout) {
        {
            std::unique_lock lock(_mutex);
            if (!_not_full.wait_for(lock, timeout, [&] { return !full_locked(); })) return false;
            _items.push_back(std::move(item));
        }
        _not_empty.notify_one();
        return true;
    }

    std::optional<T> try_get() {
        std::optional<T> item;
        {
            std::lock_guard lock(_mutex);
            if (_items.empty()) return std::nullopt;
            item.emplace(std::move(_items.front()));
            _items.pop_front();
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
            if (!_not_empty.wait_for(lock, timeout, [&] { return !_items.empty(); })) return std::nullopt;
            item.emplace(std::move(_items.front()));
            _items.pop_front();
        }
        _not_full.notify_one();
        return item;
    }

    size_t size() const {
        std::lock_guard lock(_mutex);
        return _items.size();
    }

    bool empty() const { return size() == 0; }

    void clear() {
        {
            std::lock_guard lock(_mutex);
            _items.clear();
        }
        _not_full.notify_all();
    }

private:
    bool full_locked() const { return _maxsize != 0 && _items.size() >= _maxsize; }

    const size_t _maxsize;
    mutable std::mutex _mutex;
    std::condition_variable _not_empty;
    std::condition_variable _not_full;
    std::deque<T> _items;
};

}  // namespace sensor
