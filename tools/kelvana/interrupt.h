#pragma once
// Ctrl-C for the tool: while a guard lives, SIGINT, SIGTERM and SIGHUP (on Windows the
// console's Ctrl-C and Ctrl-Break) only raise a flag, so a command can stop its devices and
// keep their captures, or remove the files it staged, before it exits.

#include <chrono>
#include <future>
#include <optional>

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
    void (*_previous_hup)(int);
};

bool interrupted();

// Sleeps until `when` in short steps; false when interrupted first.
bool sleep_until_or_interrupted(std::chrono::steady_clock::time_point when);

inline constexpr std::chrono::milliseconds kInterruptPollStep{100};

// Waits for `result`; absent when interrupted first.
template <typename T>
std::optional<T> get_unless_interrupted(std::future<T>& result) {
    while (result.wait_for(kInterruptPollStep) != std::future_status::ready)
        if (interrupted()) return std::nullopt;
    return result.get();
}

}  // namespace kelvana
