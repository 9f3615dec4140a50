#pragma once
// How the proxy gets a worker: a fresh set of the three channels, and a worker started on
// their far ends. Two launchers exist: the worker executable in a child process
// (spawned_worker.h) and a worker body on a thread over in-memory channels
// (in_process_worker.h), which tests use.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "sensor/channel/worker_queues/message_queue.h"
#include "sensor/channel/worker_queues/worker_process.h"

namespace sensor {

// A started worker. Every operation is safe to call from two threads at once (the proxy's
// caller and its result loop, which looks at a worker whose channels have ended).
class WorkerHandle {
public:
    virtual ~WorkerHandle() = default;
    virtual bool alive() = 0;
    // Waits up to `limit`; true once the worker has ended.
    virtual bool join(std::chrono::milliseconds limit) = 0;
    // Forced end, for a worker that did not follow the terminate command.
    virtual void terminate() = 0;
    // Lets go of the worker. Throws std::runtime_error while it still runs.
    virtual void release() = 0;
    // Last resort after a failed release: a process is killed outright; a thread cannot
    // be, so it is left to end on its own.
    virtual void abandon() = 0;
    // How it ended ("exit status 3", "signal 9"), or "still running".
    virtual std::string exit_description() = 0;
    // It ended because the system could not run it (WorkerProcess::could_not_run).
    virtual bool could_not_run() { return false; }
    // The file it runs, in UTF-8, for the messages that name it; empty for a worker on a thread.
    virtual std::string program() { return {}; }
    // The private directory its recordings keep their temporary captures in (a worker in
    // another process); what it leaves there is put in place once it has ended.
    virtual std::optional<std::string> capture_root() { return std::nullopt; }
};

// The application's halves of the three channels. Commands placed before a worker starts
// wait in the command channel and reach the worker once it runs.
class WorkerChannelSet {
public:
    virtual ~WorkerChannelSet() = default;

    // Starts the worker on the far ends of these channels. Called at most once per set.
    // Errors (no executable, a refused spawn) reach the caller.
    virtual std::shared_ptr<WorkerHandle> start_worker(const WorkerLogSettings& log) = 0;

    std::shared_ptr<QueueWriter> commands;
    std::shared_ptr<QueueReader> results;
    std::shared_ptr<QueueReader> data;
};

class WorkerLauncher {
public:
    virtual ~WorkerLauncher() = default;
    // A new set of channels with the given bounds. Throws when the system refuses.
    virtual std::unique_ptr<WorkerChannelSet> open_channels(const ChannelBounds& bounds) = 0;
};

}  // namespace sensor
