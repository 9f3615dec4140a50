// Turns at the GIL for kit threads (python_turns.h).
#include "python_turns.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace kelvana_python {

namespace {

// A thread waiting for its turn, one per thread. Its grant is stored under the line's guard,
// so a waiter that gave up looks at it there and never sees a grant arrive later; only the
// futex wake may come after the waiter has gone on (or ended), and a wake reads nothing.
struct Waiter {
    std::atomic<std::uint32_t> granted{0};
    Waiter* next = nullptr;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free && sizeof(std::atomic<std::uint32_t>) == 4);

// The line. Its guard is held for a few pointer moves only, never across a system call, so a
// spin costs less than the futex a mutex would add to every hand-over.
std::atomic<bool> line_guard{false};
bool turn_taken = false;  // under line_guard
Waiter* first = nullptr;  // under line_guard
Waiter* last = nullptr;   // under line_guard

thread_local Waiter own_waiter;
thread_local bool holds_turn = false;

class LineGuard {
public:
    LineGuard() {
        for (int spins = 0; line_guard.exchange(true, std::memory_order_acquire); ++spins) {
            while (line_guard.load(std::memory_order_relaxed)) {
                if (++spins % 64 == 0) sched_yield();  // its holder was preempted
                else __builtin_ia32_pause();
            }
        }
    }
    ~LineGuard() { line_guard.store(false, std::memory_order_release); }
    LineGuard(const LineGuard&) = delete;
    LineGuard& operator=(const LineGuard&) = delete;
};

void futex_wait_for(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds limit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    timespec relative{static_cast<time_t>(seconds.count()), static_cast<long>((limit - seconds).count())};
    // Returns at once when the word has moved on; the caller looks again after any return.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &relative, nullptr, 0);
}

void futex_wake_one(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Takes `waiter` out of the line (under line_guard); false when it is not in it.
bool leave_line(Waiter* waiter) {
    Waiter* before = nullptr;
    for (Waiter* w = first; w; before = w, w = w->next) {
        if (w != waiter) continue;
        (before ? before->next : first) = w->next;
        if (last == w) last = before;
        return true;
    }
    return false;
}

bool wait_for_turn() {
    Waiter& self = own_waiter;
    {
        LineGuard guard;
        if (!turn_taken) {
            turn_taken = true;
            return true;
        }
        self.granted.store(0, std::memory_order_relaxed);
        self.next = nullptr;
        (last ? last->next : first) = &self;
        last = &self;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kLongestTurnWait;
    while (self.granted.load(std::memory_order_acquire) == 0) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        futex_wait_for(self.granted, 0, left);
    }
    if (self.granted.load(std::memory_order_acquire) != 0) return true;
    LineGuard guard;
    // Granted while it gave up: the turn is its own after all.
    return !leave_line(&self);
}

void pass_turn() {
    Waiter* next = nullptr;
    {
        LineGuard guard;
        next = first;
        if (next) {
            first = next->next;
            if (!first) last = nullptr;
            next->granted.store(1, std::memory_order_release);
        } else {
            turn_taken = false;
        }
    }
    if (next) futex_wake_one(next->granted);
}

}  // namespace

PythonTurn::PythonTurn() : _held(!holds_turn && wait_for_turn()) {
    if (_held) holds_turn = true;
}

PythonTurn::~PythonTurn() {
    if (!_held) return;
    holds_turn = false;
    pass_turn();
}

}  // namespace kelvana_python
