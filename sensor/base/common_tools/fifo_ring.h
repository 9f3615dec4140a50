#pragma once
// First-in first-out queue over one growable ring of slots. Unlike std::deque it
// allocates only when it grows past its largest size so far, so a pool that takes
// objects back and hands them out again in steady state does not allocate.
#include <cstddef>
#include <utility>
#include <vector>

namespace sensor {

template <typename T>
class FifoRing {
public:
    bool empty() const { return _size == 0; }
    size_t size() const { return _size; }

    void push_back(T item) {
        if (_size == _slots.size()) grow();
        _slots[wrap(_head + _size)] = std::move(item);
        ++_size;
    }

    // Precondition: !empty().
    T pop_front() {
        T item = std::move(_slots[_head]);
        _slots[_head] = T{};
        _head = wrap(_head + 1);
        --_size;
        return item;
    }

private:
    // A slot number below twice the ring's size, brought into the ring: a pool takes and
    // returns several items per batch, and a division each is a good part of that.
    size_t wrap(size_t slot) const { return slot >= _slots.size() ? slot - _slots.size() : slot; }

    void grow() {
        std::vector<T> bigger(_slots.empty() ? 8 : _slots.size() * 2);
        for (size_t i = 0; i < _size; ++i) bigger[i] = std::move(_slots[(_head + i) % _slots.size()]);
        _slots = std::move(bigger);
        _head = 0;
    }

    std::vector<T> _slots;
    size_t _head = 0;
    size_t _size = 0;
};

}  // namespace sensor
