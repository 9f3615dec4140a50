// Turns at the GIL for kit threads (python_turns.h).
#include "python_turns.h"

#include <deque>
#include <mutex>
#include <semaphore>
#include <vector>

namespace kelvana_python {

namespace {

// A thread waiting for its turn. Its grant is decided under the line's mutex (it is taken out
// of the line); the semaphore's release, which wakes it, follows outside the mutex, so a waiter
// that gave up and finds itself granted takes that release before it goes on.
struct Waiter {
    std::binary_semaphore granted{0};
    Waiter* next = nullptr;
};

// The line, never destroyed: kit threads may end after the module's statics.
struct TurnLine {
    std::mutex mutex;
    bool turn_taken = false;  // the rest under `mutex`
    Waiter* first = nullptr;
    Waiter* last = nullptr;
    // Waiters live as long as the process and pass from an ended thread to a new one: a
    // release may still be waking one after its thread went on (a stray wake, which a
    // semaphore ignores).
    std::deque<Waiter> waiters;
    std::vector<Waiter*> free_waiters;

    // Takes `waiter` out of the line; false when it is not in it.
    bool leave(Waiter* waiter) {
        Waiter* before = nullptr;
        for (Waiter* w = first; w; before = w, w = w->next) {
            if (w != waiter) continue;
            (before ? before->next : first) = w->next;
            if (last == w) last = before;
            return true;
        }
        return false;
    }
};
TurnLine& turn_line = *new TurnLine;

struct OwnWaiter {
    Waiter* waiter = nullptr;
    ~OwnWaiter() {
        if (!waiter) return;
        std::lock_guard lock(turn_line.mutex);
        turn_line.free_waiters.push_back(waiter);
    }
};
thread_local OwnWaiter own_waiter;
thread_local bool holds_turn = false;

// This thread's waiter (under turn_line.mutex).
Waiter& own() {
    if (!own_waiter.waiter) {
        if (turn_line.free_waiters.empty()) {
            own_waiter.waiter = &turn_line.waiters.emplace_back();
        } else {
            own_waiter.waiter = turn_line.free_waiters.back();
            turn_line.free_waiters.pop_back();
        }
    }
    return *own_waiter.waiter;
}

bool wait_for_turn() {
    Waiter* self = nullptr;
    {
        std::lock_guard lock(turn_line.mutex);
        if (!turn_line.turn_taken) {
            turn_line.turn_taken = true;
            return true;
        }
        self = &own();
        self->next = nullptr;
        (turn_line.last ? turn_line.last->next : turn_line.first) = self;
        turn_line.last = self;
    }
    if (self->granted.try_acquire_for(kLongestTurnWait)) return true;
    {
        std::lock_guard lock(turn_line.mutex);
        if (turn_line.leave(self)) return false;
    }
    // Granted while it gave up: the turn is its own after all, and its release is on the way.
    self->granted.acquire();
    return true;
}

void pass_turn() {
    Waiter* next = nullptr;
    {
        std::lock_guard lock(turn_line.mutex);
        next = turn_line.first;
        if (next) {
            turn_line.first = next->next;
            if (!turn_line.first) turn_line.last = nullptr;
        } else {
            turn_line.turn_taken = false;
        }
    }
    if (next) next->granted.release();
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
