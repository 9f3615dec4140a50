#include "sensor/worker/radio_worker/termination_flush.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kelvana/trace_log.h"

namespace sensor {
namespace {
// Who ends the process: the first to claim it; the other then stays out of its way.
enum class Ending { none, normal, signal };

struct Steps {
    std::mutex mutex;
    int next_id = 1;
    std::map<int, std::function<void()>> steps;  // run in registration order
    Ending ending = Ending::none;
};

// Never destroyed: the watcher thread may use it while the process ends.
Steps& steps() {
    static Steps* s = new Steps;
    return *s;
}

sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGHUP}) sigaddset(&set, sig);
    return set;
}

// True when `how` now owns the end (or already did).
bool claim_ending(Ending how) {
    std::lock_guard lock(steps().mutex);
    if (steps().ending == Ending::none) steps().ending = how;
    return steps().ending == how;
}

void flush_and_exit(int sig) {
    std::vector<std::function<void()>> to_run;
    {
        std::lock_guard lock(steps().mutex);
        for (auto& [id, step] : steps().steps) to_run.push_back(step);
    }
    for (auto& step : to_run) {
        try {
            step();
        } catch (...) {
            TraceLog::exception("RadioWorker", "Unexpected error");
        }
    }
    TraceLog::stop();
    ::_exit(128 + sig);
}
}  // namespace

void install_termination_flush() {
    // Ctrl-C at a terminal reaches the whole foreground process group, this worker too. It is
    // the application's to answer: ended here, the worker would take the application's devices
    // and captures down before it could close them. The application ends the worker itself, or
    // the end of the command channel does when the application is gone.
    std::signal(SIGINT, SIG_IGN);
    const sigset_t set = termination_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Detached on purpose: the watcher waits for a signal as long as the process lives, and
    // ends it itself when one comes (or, once the normal end has begun, just returns).
    std::thread([set] {
        pthread_setname_np(pthread_self(), "worker_signals");
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        // A signal that comes while the process already ends normally (the proxy's SIGTERM
        // after its grace period) must not flush against owners and files the end is
        // tearing down: that end closes the logs itself and sets the status.
        if (claim_ending(Ending::signal)) flush_and_exit(sig);
    }).detach();
}

void begin_normal_end() {
    if (claim_ending(Ending::normal)) return;
    // A signal's flush is under way and ends the process: nothing may be torn down under it.
    for (;;) ::pause();
}

int add_termination_flush(std::function<void()> step) {
    std::lock_guard lock(steps().mutex);
    const int id = steps().next_id++;
    steps().steps.emplace(id, std::move(step));
    return id;
}

void remove_termination_flush(int id) {
    std::lock_guard lock(steps().mutex);
    steps().steps.erase(id);
}

}  // namespace sensor
