/*
 * Runs the registered steps when SIGTERM, SIGINT or SIGHUP arrives, then ends the process. A
 * detached thread collects the blocked signals with sigwait, so the steps run in ordinary thread
 * context, where locking and allocating are allowed.
 */
#include "sensor/radio_worker/termination_flush.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "sensor/trace_log/trace_log.h"

namespace sensor {
namespace {
struct Steps {
    std::mutex mutex;
    std::vector<std::function<void()>> steps;
};

// Never destroyed: the watcher thread may use it while the process ends.
Steps& steps() {
    static Steps* s = new Steps;
    return *s;
}

sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    return set;
}

void flush_and_exit(int sig) {
    std::vector<std::function<void()>> to_run;
    {
        // Copied so that the steps run without the lock; one that registers another step does not
        // deadlock.
        std::lock_guard lock(steps().mutex);
        to_run = steps().steps;
    }
    for (auto& step : to_run) {
        try {
            step();
        } catch (...) {
            TraceLog::exception("RadioWorker", "Unexpected error");
        }
    }
    // _exit skips static destructors and exit handlers, so the log is stopped explicitly. SIGTERM
    // (15) gives exit code 143.
    TraceLog::stop();
    ::_exit(128 + sig);
}
}  // namespace

void install_termination_flush() {
    const sigset_t set = termination_signals();
    // New threads inherit this mask, so call this before starting others: a thread with the
    // signals unblocked could let the default action end the process first.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        pthread_setname_np(pthread_self(), "worker_signals");
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        flush_and_exit(sig);
    }).detach();
}

void add_termination_flush(std::function<void()> step) {
    std::lock_guard lock(steps().mutex);
    steps().steps.push_back(std::move(step));
}

}  // namespace sensor
