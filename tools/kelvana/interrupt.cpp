#include "tools/kelvana/interrupt.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelvana {

namespace {

// Atomic, not a volatile sig_atomic_t: the handler may run on any of the process's threads,
// and a lock-free atomic is safe in a handler.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

#ifdef _WIN32
// Windows tells a console program of Ctrl-C and Ctrl-Break through a console control
// handler, run on a thread of its own; closing the console ends the process whatever the
// handler says, so only those two are taken.
BOOL WINAPI note_console_interrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    g_interrupted.store(true);
    return TRUE;
}
#else
extern "C" void note_interrupt(int) { g_interrupted.store(true); }
#endif

}  // namespace

#ifdef _WIN32
InterruptGuard::InterruptGuard() : _previous_int(nullptr), _previous_term(nullptr), _previous_hup(nullptr) {
    g_interrupted.store(false);
    ::SetConsoleCtrlHandler(note_console_interrupt, TRUE);
}

InterruptGuard::~InterruptGuard() { ::SetConsoleCtrlHandler(note_console_interrupt, FALSE); }
#else
InterruptGuard::InterruptGuard() {
    g_interrupted.store(false);
    _previous_int = std::signal(SIGINT, note_interrupt);
    _previous_term = std::signal(SIGTERM, note_interrupt);
    // A closed terminal too: ended by it, a command would leave what it staged behind.
    _previous_hup = std::signal(SIGHUP, note_interrupt);
}

InterruptGuard::~InterruptGuard() {
    std::signal(SIGINT, _previous_int);
    std::signal(SIGTERM, _previous_term);
    std::signal(SIGHUP, _previous_hup);
}
#endif

bool interrupted() { return g_interrupted.load(); }

bool sleep_until_or_interrupted(std::chrono::steady_clock::time_point when) {
    while (!interrupted()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= when) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kInterruptPollStep, when - now));
    }
    return false;
}

}  // namespace kelvana
