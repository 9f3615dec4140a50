// Installs the terminate-signal flush like the worker does, registers two steps (one of
// them removed again), says it is ready on stdout and waits to be signalled.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "sensor/radio_worker/termination_flush.h"

int main(int argc, char** argv) {
    sensor::install_termination_flush();
    if (argc < 2) return 2;
    const std::string out = argv[1];
    sensor::add_termination_flush([out] { std::ofstream(out, std::ios::app) << "kept\n"; });
    const int removed = sensor::add_termination_flush([out] { std::ofstream(out, std::ios::app) << "removed\n"; });
    sensor::remove_termination_flush(removed);
    std::puts("ready");
    std::fflush(stdout);
    for (;;) ::pause();
}
