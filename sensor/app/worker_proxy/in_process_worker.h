#pragma once
// A worker body run on a thread of this process over in-memory channels, with the same
// bounds and end-of-channel behaviour as the process form: when the body returns, its
// channel ends close, as a process's descriptors do when it exits.
#include <functional>
#include <memory>
#include <stop_token>

#include "sensor/app/worker_proxy/worker_launcher.h"
#include "sensor/channel/worker_queues/memory_queue.h"
#include "sensor/channel/worker_queues/worker_channels.h"

namespace sensor {

class InProcessWorkerLauncher final : public WorkerLauncher {
public:
    // The worker: runs until it decides to end and returns its exit status. A stop
    // request on the token is the forced terminate; a body may ignore it.
    using Body = std::function<int(const WorkerEndpoints& ends, const WorkerLogSettings& log, std::stop_token)>;

    explicit InProcessWorkerLauncher(Body body) : _body(std::move(body)) {}

    std::unique_ptr<WorkerChannelSet> open_channels(const ChannelBounds& bounds) override;

private:
    Body _body;
};

// The channel set an in-process launcher hands out; the worker's ends are reachable
// before the worker starts, so tests can place messages ahead of it.
class InProcessChannelSet final : public WorkerChannelSet {
public:
    InProcessChannelSet(const ChannelBounds& bounds, InProcessWorkerLauncher::Body body);

    std::shared_ptr<WorkerHandle> start_worker(const WorkerLogSettings& log) override;

    const WorkerEndpoints& worker_ends() const { return _worker_ends; }

private:
    std::shared_ptr<InMemoryQueue> _commands;
    std::shared_ptr<InMemoryQueue> _results;
    std::shared_ptr<InMemoryQueue> _data;
    WorkerEndpoints _worker_ends;
    InProcessWorkerLauncher::Body _body;
};

}  // namespace sensor
