#pragma once
// Who runs a data context's consumer: exactly one party at a time, so the consumer's
// state (delivery scratch, callbacks, parse-result queue) never has two users.
//
// The consumer routine takes the seat when it starts and gives it up when it ends; a
// second routine of the same context waits until the first has gone. While the routine
// waits for arrivals it may leave the seat idle: a producer may then run one step in its
// place (`lend`), on the producer's own thread. The seat stays with that producer until it
// has handed on what the step delivered (`give_back`), so nobody steps the context again,
// and publishes later data first, before that: another producer's `lend` is refused, and
// the routine, woken meanwhile, waits in `take_back`. Every change of hands goes through
// one mutex, which also orders one holder's writes before the next holder's reads.
#include <condition_variable>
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
    // True while a routine holds the seat (lent out or not).
    bool occupied() {
        std::lock_guard lock(_mutex);
        return _state != State::Vacant;
    }
    // The holding routine lets producers step in while it waits.
    void lend_out() {
        std::lock_guard lock(_mutex);
        if (_state == State::Held) _state = State::Lent;
    }
    // The holding routine takes the seat back, once a producer that stepped in has given it
    // back.
    void take_back() {
        std::unique_lock lock(_mutex);
        _returned.wait(lock, [&] { return _state != State::Away; });
        if (_state == State::Lent) _state = State::Held;
    }
    // The holding routine ends, once a producer that stepped in has given the seat back.
    void leave() {
        std::unique_lock lock(_mutex);
        _returned.wait(lock, [&] { return _state != State::Away; });
        _state = State::Vacant;
    }
    // Runs `step` (returning bool) in the idle routine's place and returns its result; false,
    // without running it, when the routine is busy, there is none, or another producer's step
    // has not been handed on yet. After a step that returned true the seat is the producer's
    // until `give_back`.
    template <typename Step>
    bool lend(Step&& step) {
        std::lock_guard lock(_mutex);
        if (_state != State::Lent || !step()) return false;
        _state = State::Away;
        return true;
    }
    // The producer whose `lend` returned true has handed on what its step delivered.
    void give_back() {
        {
            std::lock_guard lock(_mutex);
            if (_state != State::Away) return;
            _state = State::Lent;
        }
        _returned.notify_all();
    }

private:
    enum class State { Vacant, Held, Lent, Away };
    std::mutex _mutex;
    std::condition_variable _returned;
    State _state = State::Vacant;
};

}  // namespace sensor
