// A terminate request on Linux: SIGTERM or SIGHUP, taken by a watcher thread with sigwait.
#include "sensor/worker/radio_worker/termination_flush.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "sensor/worker/radio_worker/termination_flush_internal.h"

namespace sensor {
namespace {
using termination_detail::claim_ending;
using termination_detail::Ending;

sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGHUP}) sigaddset(&set, sig);
    return set;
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
        if (claim_ending(Ending::request)) termination_detail::flush_and_exit(128 + sig);
    }).detach();
}

void begin_normal_end() {
    if (claim_ending(Ending::normal)) return;
    // A signal's flush is under way and ends the process: nothing may be torn down under it.
    for (;;) ::pause();
}

}  // namespace sensor
