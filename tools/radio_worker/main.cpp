// kelvana_worker: the worker process. Started by the application with its three channel
// descriptors and log settings on the command line (see worker_process.h).
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "sensor/radio_worker/radio_worker.h"
#include "sensor/radio_worker/termination_flush.h"
#include "kelvana/trace_log.h"
#include "sensor/worker_queues/worker_process.h"

int main(int argc, char** argv) {
    // Before any thread starts, so that only the watcher thread takes terminate signals.
    sensor::install_termination_flush();

    sensor::WorkerLaunchArgs args;
    try {
        args = sensor::parse_worker_arguments(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvana_worker: %s\n", e.what());
        return 2;
    }
    sensor::close_inherited_descriptors(args.fds);
    auto ends = sensor::open_worker_endpoints(args.fds, args.bounds);

    sensor::RadioWorkerOptions options;
    // The worker subsystems install their handlers into options.handlers here as they land.
    sensor::RadioWorker worker(ends.commands, ends.results, ends.data, args.log, std::move(options));
    sensor::RadioWorker::RunOutcome outcome;
    try {
        outcome = worker.run();
    } catch (const std::exception& e) {
        // A failure before the main loop runs (log set-up, backend choice): a failure status,
        // with whatever was logged so far kept.
        std::fprintf(stderr, "kelvana_worker: %s\n", e.what());
        sensor::TraceLog::stop();
        ::_exit(1);
    }
    // Logs are closed and every message is in the channel by now; threads that are still
    // running (scan loop, hot-plug monitor, dongle loops) end with the process.
    if (outcome.exit_at_once) ::_exit(outcome.status);
    return outcome.status;
}
