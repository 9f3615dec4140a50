#include "sensor/worker/radio_worker/worker_main.h"

#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <exception>

#include "sensor/capture/capture_recording/capture_recording.h"
#include "sensor/worker/radio_worker/termination_flush.h"
#include "kelvana/trace_log.h"
#include "sensor/channel/worker_queues/worker_process.h"

namespace sensor {

int run_worker_process(int argc, char** argv, const std::function<void(RadioWorkerOptions&)>& install) {
    WorkerLaunchArgs args;
    try {
        args = parse_worker_arguments(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvana_worker: %s\n", e.what());
        return 2;
    }
    // Before any thread starts: the sweep closes every descriptor but the channels', and would
    // close one a running thread had just opened (the sanitizers' own probes open pipes).
    close_inherited_descriptors(args.fds);
    // Before any other thread starts, so that only the watcher thread takes terminate signals.
    install_termination_flush();
    // A controller socket or channel whose peer went away must fail its write with EPIPE,
    // not end the worker and every link it holds.
    ::signal(SIGPIPE, SIG_IGN);

    // Every recording closes its capture on a terminate signal, and keeps it where the
    // application looks for what a worker that died left behind.
    capture_recording::CaptureRecordingOptions recording;
    if (args.capture_root) recording.temp_root = *args.capture_root;
    recording.add_termination_step = add_termination_flush;
    recording.remove_termination_step = remove_termination_flush;
    capture_recording::set_recording_defaults(std::move(recording));

    auto ends = open_worker_endpoints(args.fds, args.bounds);

    RadioWorkerOptions options;
    if (install) install(options);
    RadioWorker worker(ends.commands, ends.results, ends.data, args.log, std::move(options));
    RadioWorker::RunOutcome outcome;
    try {
        outcome = worker.run();
    } catch (const std::exception& e) {
        // A failure before the main loop runs (log set-up, backend choice): a failure status,
        // with whatever was logged so far kept.
        begin_normal_end();
        std::fprintf(stderr, "kelvana_worker: %s\n", e.what());
        TraceLog::stop();
        ::_exit(1);
    }
    // Logs are closed and every message is in the channel by now; threads that are still
    // running (scan loop, hot-plug monitor, dongle loops) end with the process. The worker, its
    // endpoints and the process's statics go from here on, so a late terminate signal (the
    // proxy's, after its grace period) is left to this end.
    begin_normal_end();
    if (outcome.exit_at_once) ::_exit(outcome.status);
    return outcome.status;
}

}  // namespace sensor
