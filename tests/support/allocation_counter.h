#pragma once
// Counts every operator new of the executable that includes this header, so that a test can
// show a path allocates nothing once warm. It replaces the global operator new and delete:
// include it in exactly one source file of a test executable of its own.
#include <atomic>
#include <cstdlib>
#include <new>

namespace allocation_counter {
inline std::atomic<long> g_allocations{0};
inline long allocations() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace allocation_counter

void* operator new(std::size_t size) {
    allocation_counter::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
