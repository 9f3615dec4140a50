#pragma once
// A shared_ptr that one thread replaces while others copy it: callbacks, registries and
// settings published to other threads.
//
// It stands in for std::atomic<std::shared_ptr<T>>. libstdc++ 12 guards that type's pointer
// with a lock bit and, after a load, releases the bit with a relaxed operation, so the
// reader's copy of the pointer is not ordered before the next store's write of it: a data
// race by the memory model (ThreadSanitizer reports it), harmless on x86 only because every
// locked instruction is a full barrier. This is the same lock bit released in order; it is
// held only to copy or swap the pointer, never while a value is destroyed.
#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace sensor {

template <class T>
class AtomicSharedPtr {
public:
    AtomicSharedPtr() = default;
    explicit AtomicSharedPtr(std::shared_ptr<T> value) : _value(std::move(value)) {}
    AtomicSharedPtr(const AtomicSharedPtr&) = delete;
    AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

    std::shared_ptr<T> load() const {
        const Hold hold(_busy);
        return _value;
    }

    // The replaced value is released after the lock, so its destructor may take locks or
    // use this slot.
    void store(std::shared_ptr<T> value) { exchange(std::move(value)); }

    std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
        const Hold hold(_busy);
        return std::exchange(_value, std::move(value));
    }

private:
    // A spin lock: what it guards takes a few instructions. A holder that lost its core
    // is waited for by yielding.
    struct Hold {
        explicit Hold(std::atomic_flag& busy) : busy(busy) {
            while (busy.test_and_set(std::memory_order_acquire))
                while (busy.test(std::memory_order_relaxed)) std::this_thread::yield();
        }
        ~Hold() { busy.clear(std::memory_order_release); }
        std::atomic_flag& busy;
    };

    mutable std::atomic_flag _busy;
    std::shared_ptr<T> _value;
};

}  // namespace sensor
