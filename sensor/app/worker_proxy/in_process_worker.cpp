/*
 * Runs a worker body on a thread of this process and presents it through the same handle and
 * channel interfaces as any other worker. The launcher makes a channel set of three bounded
 * in-memory queues, and start_worker runs the body on their worker ends. Thread and handle meet in
 * a shared state: the thread records its exit status there, and the handle answers alive, join and
 * exit_description from it. The queues close before the status is set.
 */
#include "sensor/app/worker_proxy/in_process_worker.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/base/common_tools/future.h"
#include "kelvana/trace_log.h"

namespace sensor {
namespace {

constexpr std::string_view TAG = "WorkerProxy";

// What the worker thread and its handle share; the thread holds it after the handle is gone.
struct WorkerThreadState {
    std::mutex mutex;
    std::condition_variable ended_cv;
    // Empty while the thread runs, and set once at its end; guarded by mutex.
    std::optional<int> exit_status;
    std::stop_source stop;
};

class InProcessWorkerHandle final : public WorkerHandle {
public:
    InProcessWorkerHandle(std::shared_ptr<WorkerThreadState> state, DaemonThread thread)
        : _state(std::move(state)), _thread(std::move(thread)) {}

    bool alive() override {
        std::lock_guard lock(_state->mutex);
        return !_state->exit_status;
    }
    bool join(std::chrono::milliseconds limit) override {
        std::unique_lock lock(_state->mutex);
        // The predicate is checked before waiting, so a worker that has already ended returns true
        // at once. False means the limit passed with the worker still running.
        return _state->ended_cv.wait_for(lock, limit, [&] { return _state->exit_status.has_value(); });
    }
    // Only sets the stop token and returns without waiting; a body that does not look at its token
    // runs on, so callers need join to learn of the end.
    void terminate() override { _state->stop.request_stop(); }
    void release() override {
        // Release does not wait: the caller must have seen the worker end first, or it gets this
        // exception.
        if (alive()) throw std::runtime_error("Cannot close a worker thread while it is still running");
    }
    void abandon() override {}
    std::string exit_description() override {
        std::lock_guard lock(_state->mutex);
        return _state->exit_status ? "exit status " + std::to_string(*_state->exit_status) : "still running";
    }

private:
    std::shared_ptr<WorkerThreadState> _state;
    DaemonThread _thread;
};

}  // namespace

InProcessChannelSet::InProcessChannelSet(const ChannelBounds& bounds, InProcessWorkerLauncher::Body body)
    : _commands(std::make_shared<InMemoryQueue>(bounds.commands)),
      _results(std::make_shared<InMemoryQueue>(bounds.results)),
      _data(std::make_shared<InMemoryQueue>(bounds.data)),
      _worker_ends{_commands, _results, _data},
      _body(std::move(body)) {
    // The base class's members and the worker's ends refer to the same three queues, so what one
    // side puts the other side reads without any copying between processes.
    commands = _commands;
    results = _results;
    data = _data;
}

std::shared_ptr<WorkerHandle> InProcessChannelSet::start_worker(const WorkerLogSettings& log) {
    auto state = std::make_shared<WorkerThreadState>();
    std::array<std::shared_ptr<InMemoryQueue>, 3> queues{_commands, _results, _data};
    // Everything is captured by value and `this` is not, so the thread does not depend on the
    // channel set or the caller's log settings staying alive.
    DaemonThread thread("RadioWorker in-process", [state, queues, ends = _worker_ends, log, body = _body] {
        // This status stands if the body throws, so a failed worker reports exit status 1 instead
        // of ending the process with an uncaught exception.
        int status = 1;
        try {
            status = body(ends, log, state->stop.get_token());
        } catch (...) {
            TraceLog::exception(TAG, "In-process worker failed");
        }
        // The worker's channel ends go with it, as a process's descriptors do.
        for (const auto& queue : queues) queue->close();
        {
            std::lock_guard lock(state->mutex);
            // Set after the queues are closed, so once join returns true or alive returns false
            // the channels have already ended.
            state->exit_status = status;
        }
        state->ended_cv.notify_all();
    });
    return std::make_shared<InProcessWorkerHandle>(std::move(state), std::move(thread));
}

std::unique_ptr<WorkerChannelSet> InProcessWorkerLauncher::open_channels(const ChannelBounds& bounds) {
    return std::make_unique<InProcessChannelSet>(bounds, _body);
}

}  // namespace sensor
