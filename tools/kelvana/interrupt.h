#pragma once
// Ctrl-C for the demo: while a guard lives, SIGINT and SIGTERM only raise a flag, so the
// demo can stop its devices and keep their captures before it exits.
#include <chrono>

namespace kelvana {

class InterruptGuard {
public:
    InterruptGuard();   // clears the flag and installs the handlers
    ~InterruptGuard();  // puts the previous handlers back
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    void (*_previous_int)(int);
    void (*_previous_term)(int);
};

bool interrupted();

// Sleeps until `when` in short steps; false when interrupted first.
bool sleep_until_or_interrupted(std::chrono::steady_clock::time_point when);

}  // namespace kelvana
