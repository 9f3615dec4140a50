// Installs the terminate-signal flush like the worker does and registers two steps (one of
// them removed again). Then, by its second argument:
//   wait          says it is ready on stdout and waits to be signalled;
//   late-signal   ends normally, and in exit() signals itself and holds the end until the
//                 signal watcher has taken the signal (it ends the process or leaves it to
//                 the normal end).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sensor/worker/radio_worker/termination_flush.h"

namespace {

bool watcher_running() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "worker_signals") return true;
    }
    return false;
}

void signal_within_exit() {
    ::kill(::getpid(), SIGTERM);
    // No time limit: the watcher either ends the process or ends its own thread.
    while (watcher_running()) ::usleep(1000);
}

}  // namespace

int main(int argc, char** argv) {
    sensor::install_termination_flush();
    if (argc < 3) return 2;
    const std::string out = argv[1];
    const std::string mode = argv[2];
    sensor::add_termination_flush([out] { std::ofstream(out, std::ios::app) << "kept\n"; });
    const int removed = sensor::add_termination_flush([out] { std::ofstream(out, std::ios::app) << "removed\n"; });
    sensor::remove_termination_flush(removed);
    if (mode == "late-signal") {
        std::atexit(signal_within_exit);
        sensor::begin_normal_end();
        return 0;
    }
    std::puts("ready");
    std::fflush(stdout);
    for (;;) ::pause();
}
