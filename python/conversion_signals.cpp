// Signals with their default action held off while conversions run (conversion_signals.h).
#include "conversion_signals.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <vector>

namespace kelvana_python {

namespace {

// The first signal that came while held. A lock-free atomic is safe in a handler, which may
// run on any of the process's threads.
std::atomic<int> g_arrived{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void note_signal(int signo) {
    int none = 0;
    g_arrived.compare_exchange_strong(none, signo);
}

// The conversions running, and the signals their first one took with the actions it found.
std::mutex g_mutex;
int g_holders = 0;

#ifndef _WIN32
struct Taken {
    int signo;
    struct sigaction previous;
};
std::vector<Taken> g_taken;

void take_signals() {
    g_arrived.store(0);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(signo, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;  // not ours to take
        struct sigaction noting {};
        noting.sa_handler = note_signal;
        sigemptyset(&noting.sa_mask);
        noting.sa_flags = SA_RESTART;  // the conversion's writes go on until it looks
        Taken taken{signo, {}};
        if (::sigaction(signo, &noting, &taken.previous) == 0) g_taken.push_back(taken);
    }
}

void give_signals_back() {
    for (const Taken& taken : g_taken) {
        // An action the application set meanwhile (signal.signal) stays.
        struct sigaction current {};
        if (::sigaction(taken.signo, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == note_signal)
            ::sigaction(taken.signo, &taken.previous, nullptr);
    }
    g_taken.clear();
}
#else
void take_signals() {}  // Windows: the module is not built there
void give_signals_back() {}
#endif

}  // namespace

DefaultSignalsHeld::DefaultSignalsHeld() {
    const std::lock_guard lock(g_mutex);
    if (g_holders++ == 0) take_signals();
}

DefaultSignalsHeld::~DefaultSignalsHeld() { end(); }

int DefaultSignalsHeld::arrived() { return g_arrived.load(); }

int DefaultSignalsHeld::end() {
    if (_ended) return 0;
    _ended = true;
    int signo = 0;
    {
        const std::lock_guard lock(g_mutex);
        if (--g_holders > 0) return g_arrived.load();
        give_signals_back();
        // One that comes from here on finds its own action.
        signo = g_arrived.exchange(0);
    }
    if (signo != 0) std::raise(signo);
    return signo;
}

}  // namespace kelvana_python
