// Stand-in worker for the channel tests: opens the inherited channel ends like the worker
// does and acts as PEER_MODE says.
//   echo    every command goes back on results ("signal_batch" on data); ends at end of file
//   report  first puts one message with its arguments and environment, then echoes
//   die     takes one command, then exits at once without closing anything
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "sensor/channel/worker_queues/worker_process.h"

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const auto args = sensor::parse_worker_arguments(argc, argv);
    sensor::close_inherited_descriptors(args.fds);
    // Only the three channel ends may be left: count what is open above stderr before the
    // endpoints' own loop opens its descriptors (when, depends on its thread).
    int open_fds = 0;
    for (int fd = 3; fd < 256; ++fd) open_fds += ::fcntl(fd, F_GETFD) != -1;
    auto ends = sensor::open_worker_endpoints(args.fds, args.bounds);
    const char* mode_env = std::getenv("PEER_MODE");
    const std::string mode = mode_env ? mode_env : "echo";

    if (mode == "report") {
        nlohmann::ordered_json r;
        r["type"] = "report";
        r["log_dir"] = args.log.log_dir ? nlohmann::ordered_json(*args.log.log_dir) : nullptr;
        r["file_output"] = args.log.file_output_enabled;
        r["debug"] = args.log.debug_enabled;
        r["controller_log_path"] = args.log.controller_log_path ? nlohmann::ordered_json(*args.log.controller_log_path) : nullptr;
        r["bounds"] = {args.bounds.commands, args.bounds.results, args.bounds.data};
        const char* data_log = std::getenv("KELVANA_DATA_LOG_ENABLED");
        r["data_log_env"] = data_log ? nlohmann::ordered_json(data_log) : nullptr;
        r["open_fds"] = open_fds;
        ends.results->put(r, 5s);
    }
    for (;;) {
        auto cmd = ends.commands->get(100ms);
        if (!cmd) {
            if (ends.commands->at_end()) return 0;
            continue;
        }
        if (mode == "die") ::_exit(3);
        auto& out = cmd->value("type", "") == "signal_batch" ? ends.data : ends.results;
        while (!out->put(*cmd, 1s)) {
            if (out->closed()) return 2;
        }
    }
}
