// A worker that closes its channels on "terminate" and only then takes its time to end,
// as a process does whose exit-time work (sanitizer reports, exit handlers) is slow.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include <nlohmann/json.hpp>

#include "sensor/channel/worker_queues/worker_channels.h"
#include "sensor/channel/worker_queues/worker_process.h"

namespace {
// Longer than a short status wait, well within the proxy's default one.
constexpr std::chrono::milliseconds kExitLag{1500};
constexpr int kExitStatus = 3;
}  // namespace

int main(int argc, char** argv) {
    try {
        const auto args = sensor::parse_worker_arguments(argc, argv);
        auto ends = sensor::open_worker_endpoints(args.fds, args.bounds);
        for (;;) {
            auto cmd = ends.commands->get(std::chrono::milliseconds(100));
            if (ends.commands->at_end()) break;
            if (cmd && cmd->is_object() && cmd->value("type", "") == "terminate") break;
        }
        ends.results->close();
        ends.data->close();
        ends.commands->close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "slow_exit_worker: %s\n", e.what());
        return 2;
    }
    std::this_thread::sleep_for(kExitLag);
    ::_exit(kExitStatus);
}
