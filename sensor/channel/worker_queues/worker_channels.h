#pragma once
// The three channels between the application process and the worker process.
//
//   commands  application -> worker   every worker command
//   results   worker -> application   every worker message except "signal_batch"
//   data      worker -> application   "signal_batch" messages
//
// The application side calls WorkerChannels::create(), hands `worker_fds` to spawn_worker()
// (worker_process.h) and then calls close_worker_ends(), so that the worker's death shows
// as end of file. The worker side opens its ends with open_worker_endpoints().
#include <cstddef>
#include <memory>

#include "sensor/channel/worker_queues/message_queue.h"
#include "sensor/channel/worker_queues/socket_queue.h"

namespace sensor {

struct ChannelBounds {
    std::size_t commands = 50;
    std::size_t results = 2000;
    std::size_t data = 2000;
};

// Descriptor numbers of the worker's ends, as the worker process sees them.
struct WorkerChannelFds {
    int commands = -1;
    int results = -1;
    int data = -1;
};

// The worker's view of the channels.
struct WorkerEndpoints {
    std::shared_ptr<QueueReader> commands;
    std::shared_ptr<QueueWriter> results;
    std::shared_ptr<QueueWriter> data;
};

// The application's view of the channels, plus the worker's ends until they are handed over.
class WorkerChannels {
public:
    // Creates three private socketpairs (close-on-exec; no names in the file system).
    // `data_drive`: whether the data channel's reader has a thread of its own or is read by
    // its owner (see ReaderDrive). Throws std::system_error when the system refuses.
    static WorkerChannels create(const ChannelBounds& bounds = {}, ReaderDrive data_drive = ReaderDrive::own_thread);

    WorkerChannels(WorkerChannels&&) noexcept;
    WorkerChannels& operator=(WorkerChannels&&) noexcept;
    ~WorkerChannels();

    std::shared_ptr<QueueWriter> commands;
    std::shared_ptr<QueueReader> results;
    std::shared_ptr<QueueReader> data;

    const WorkerChannelFds& worker_fds() const { return _worker_fds; }
    const ChannelBounds& bounds() const { return _bounds; }
    // Closes this process's copies of the worker's ends (after the spawn, or when it failed).
    void close_worker_ends();
    // Opens the worker's ends in this process instead (a worker run in-process over real
    // sockets); they then belong to the returned endpoints.
    WorkerEndpoints take_worker_endpoints();

private:
    WorkerChannels() = default;
    WorkerChannelFds _worker_fds;
    ChannelBounds _bounds;
};

// Wraps the inherited descriptors in the worker process; takes ownership of them.
WorkerEndpoints open_worker_endpoints(const WorkerChannelFds& fds, const ChannelBounds& bounds);

}  // namespace sensor
