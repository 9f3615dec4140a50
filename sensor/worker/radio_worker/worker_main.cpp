#include "sensor/worker/radio_worker/worker_main.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sensor/base/platform_os/utf8_path.h"
#include "sensor/capture/capture_recording/capture_recording.h"
#include "sensor/worker/radio_worker/termination_flush.h"
#include "kelvana/trace_log.h"
#include "sensor/channel/worker_queues/worker_process.h"

namespace sensor {
namespace {

#ifdef _WIN32
// How long the end of the process waits for the application to have read the worker's last
// messages (see finish_channels).
constexpr std::chrono::milliseconds kChannelFinishLimit{2000};

// Before the process ends: Windows resets a socket closed with bytes unread in it (credit the
// writers never took in), and the reset can cost the application the last messages it has not
// read yet. Finished, the writers' sockets close after the application has read to their end.
// (Destroyed, they would do the same, but an end by _Exit destroys nothing, and a thread still
// running may hold them past main's return.)
void finish_channels(const WorkerEndpoints& ends) {
    const auto deadline = std::chrono::steady_clock::now() + kChannelFinishLimit;
    for (const auto& writer : {ends.results, ends.data}) {
        if (auto socket_writer = std::dynamic_pointer_cast<SocketQueueWriter>(writer)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            socket_writer->finish(std::max(left, std::chrono::milliseconds(0)));
        }
    }
}
#endif

// What the process's end needs of the channels, once every message is in them.
void end_channels(const WorkerEndpoints& ends) {
#ifdef _WIN32
    finish_channels(ends);
#else
    (void)ends;
#endif
}

// The application removes the capture root once it has seen this process end; one that was
// killed never does, so the worker takes the root away itself when its recordings left
// nothing there. Only an empty folder goes: a capture kept in it keeps it for the rescue.
void remove_capture_root_if_empty(const WorkerLaunchArgs& args) {
    if (!args.capture_root) return;
    const std::filesystem::path root = path_from_utf8(*args.capture_root);
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(root, ec))) std::filesystem::remove(root, ec);
}

}  // namespace

int run_worker_process(int argc, char** argv, const std::function<void(RadioWorkerOptions&)>& install) {
#ifdef _WIN32
    // The wide command line, in UTF-8: `argv` is in the ANSI code page, which cannot hold every
    // path the application may give.
    (void)argc;
    (void)argv;
    const std::vector<std::string> arguments = utf8_arguments();
    std::vector<const char*> args_in;
    for (const auto& arg : arguments) args_in.push_back(arg.c_str());
    const int args_count = static_cast<int>(args_in.size());
    const char* const* args_values = args_in.data();
#else
    const int args_count = argc;
    const char* const* args_values = argv;
#endif
    WorkerLaunchArgs args;
    try {
        args = parse_worker_arguments(args_count, args_values);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvana_worker: %s\n", e.what());
        return 2;
    }
#ifdef _WIN32
    // Taken out of the environment before anything could start a process that inherits it.
    const std::string key = take_worker_key();
    install_termination_flush();
    watch_terminate_event(args.terminate_event);
#else
    // Before any thread starts: the sweep closes every descriptor but the channels', and would
    // close one a running thread had just opened (the sanitizers' own probes open pipes).
    close_inherited_descriptors(args.fds);
    // Before any other thread starts, so that only the watcher thread takes terminate signals.
    install_termination_flush();
    // A controller socket or channel whose peer went away must fail its write with EPIPE,
    // not end the worker and every link it holds.
    ::signal(SIGPIPE, SIG_IGN);
#endif

    // Every recording closes its capture on a terminate signal, and keeps it where the
    // application looks for what a worker that died left behind.
    capture_recording::CaptureRecordingOptions recording;
    if (args.capture_root) recording.temp_root = *args.capture_root;
    recording.add_termination_step = add_termination_flush;
    recording.remove_termination_step = remove_termination_flush;
    capture_recording::set_recording_defaults(std::move(recording));

#ifdef _WIN32
    WorkerEndpoints ends;
    try {
        ends = open_worker_endpoints(args.channel_port, key, args.bounds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvana_worker: cannot connect to the application: %s\n", e.what());
        return 2;
    }
    // After every other step, so that what they publish still goes.
    set_last_termination_flush([ends] { finish_channels(ends); });
#else
    auto ends = open_worker_endpoints(args.fds, args.bounds);
#endif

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
        remove_capture_root_if_empty(args);
        end_channels(ends);
        std::_Exit(1);
    }
    // Logs are closed and every message is in the channel by now; threads that are still
    // running (scan loop, hot-plug monitor, dongle loops) end with the process. The worker, its
    // endpoints and the process's statics go from here on, so a late terminate signal (the
    // proxy's, after its grace period) is left to this end.
    begin_normal_end();
    remove_capture_root_if_empty(args);
    end_channels(ends);
    if (outcome.exit_at_once) std::_Exit(outcome.status);
    return outcome.status;
}

}  // namespace sensor
