#pragma once
// Kit threads take turns at the GIL for Python callbacks, one at a time, in arrival order.
//
// The sessions' data threads wake in step, so their callbacks all want the GIL at once: in
// CPython's own hand-over they then queue on the GIL's mutex as well as on its condition, a
// few futex waits and wakes and context switches per callback. Taking turns first, only the
// turn's holder asks for the GIL (and gets it without a wait), and each hand-over is one wake of
// the next in line.
//
// The turn is held from before the GIL is taken until after it is released, so a callback that
// gives the GIL away (a blocking call, a sleep) keeps the turn: a thread waits for its turn at
// most kLongestTurnWait and then asks for the GIL as before, so no callback waits on another one
// for long, and none can deadlock on the turn.
#include <chrono>

namespace kelvana_python {

inline constexpr auto kLongestTurnWait = std::chrono::milliseconds(5);

// Held for one Python callback on a kit thread: waits for the turn (at most kLongestTurnWait)
// before the GIL is taken; lets the next in line go after the GIL was released. A thread that
// holds the turn already (a callback run within a callback) takes nothing.
class PythonTurn {
public:
    PythonTurn();
    ~PythonTurn();
    PythonTurn(const PythonTurn&) = delete;
    PythonTurn& operator=(const PythonTurn&) = delete;

private:
    bool _held;
};

}  // namespace kelvana_python
