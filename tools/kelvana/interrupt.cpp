#include "tools/kelvana/interrupt.h"

#include <algorithm>
#include <csignal>
#include <thread>

namespace kelvana {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void note_interrupt(int) { g_interrupted = 1; }

}  // namespace

InterruptGuard::InterruptGuard() {
    g_interrupted = 0;
    _previous_int = std::signal(SIGINT, note_interrupt);
    _previous_term = std::signal(SIGTERM, note_interrupt);
}

InterruptGuard::~InterruptGuard() {
    std::signal(SIGINT, _previous_int);
    std::signal(SIGTERM, _previous_term);
}

bool interrupted() { return g_interrupted != 0; }

bool sleep_until_or_interrupted(std::chrono::steady_clock::time_point when) {
    while (!interrupted()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= when) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kInterruptPollStep, when - now));
    }
    return false;
}

}  // namespace kelvana
