#pragma once
// Who runs a data context's consumer: exactly one party at a time, so the consumer's
// state (delivery scratch, callbacks, parse-result queue) never has two users.
//
// The consumer routine takes the seat when it starts and gives it up when it ends; a
// second routine of the same context waits until the first has gone. While the routine
// waits for arrivals it may leave the seat idle: a producer may then run one step in its
// place (`lend`), on the producer's own thread, and the routine takes the seat back
// (waiting out a step in progress) when it wakes. Every change of hands goes through one
// mutex, which also orders one holder's writes before the next holder's reads.
#include <mutex>

namespace sensor {

class ConsumerSeat {
public:
    // Takes the vacant seat; false when another routine holds it.
    bool try_take() {
        std::lock_guard lock(_mutex);
        if (_state != State::Vacant) return false;
        _state = State::Held;
        return true;
    }
    // The holding routine lets producers step in while it waits.
    void lend_out() {
        std::lock_guard lock(_mutex);
        if (_state == State::Held) _state = State::Lent;
    }
    // The holding routine takes the seat back, after any step in progress.
    void take_back() {
        std::lock_guard lock(_mutex);
        if (_state == State::Lent) _state = State::Held;
    }
    // The holding routine ends, after any step in progress.
    void leave() {
        std::lock_guard lock(_mutex);
        _state = State::Vacant;
    }
    // Runs `step` (returning bool) in the idle routine's place and returns its result; false,
    // without running it, when the routine is busy or there is none.
    template <typename Step>
    bool lend(Step&& step) {
        std::lock_guard lock(_mutex);
        return _state == State::Lent && step();
    }

private:
    enum class State { Vacant, Held, Lent };
    std::mutex _mutex;
    State _state = State::Vacant;
};

}  // namespace sensor
