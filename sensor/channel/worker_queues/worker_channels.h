#pragma once
// The three channels between the application process and the worker process.
//
//   commands  application -> worker   every worker command
//   results   worker -> application   every worker message except "signal_batch"
//   data      worker -> application   "signal_batch" messages
//
// The application side calls WorkerChannels::create(), starts the worker on the far ends
// (WorkerProcess::spawn, worker_process.h) and then calls close_worker_ends(), so that the
// worker's death shows as end of file. The worker side opens its ends with
// open_worker_endpoints().
//
// Linux: each channel is a private socketpair; the worker inherits its three ends, their
// descriptor numbers on its command line.
// Windows: a socket a child inherits does not work everywhere (Wine's, for one), and Winsock
// has no socketpair: the application listens on 127.0.0.1 at a port the system picks, once
// per start, and the worker connects back once per channel, first sending a key of 32 random
// bytes made for this start and the channel's number. The port is on the worker's command
// line, the key in its environment only (which the worker clears once read, so that no
// process it starts inherits it). The application takes only connections that present the
// key, within a time limit, then closes the listener. The application's ends exist from
// create() on (commands may be placed before the worker runs); they are connected as the
// worker's connections come.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sensor/channel/worker_queues/message_queue.h"
#include "sensor/channel/worker_queues/socket_queue.h"

namespace sensor {

struct ChannelBounds {
    std::size_t commands = 50;
    std::size_t results = 2000;
    std::size_t data = 2000;
};

// Descriptor numbers of the worker's ends, as the worker process sees them (Linux).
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

#ifdef _WIN32
// The variable of the worker's environment that carries the key.
inline constexpr const char* kWorkerKeyVariable = "KELVANA_WORKER_KEY";
// How long the application waits for the worker's connections, at most.
inline constexpr std::chrono::milliseconds kWorkerConnectLimit{30'000};
// How long an accepted connection has to present the key. The worker sends it in the same
// breath as it connects; seconds leave room for a loaded machine, yet idle connections of
// other processes cannot keep the worker's waiting for long.
inline constexpr std::chrono::milliseconds kWorkerKeyLimit{3'000};
#endif

// The application's view of the channels, plus the worker's ends until they are handed over.
class WorkerChannels {
public:
    // Creates the three channels (Linux: private socketpairs, close-on-exec, no names in the
    // file system; Windows: the listener and the application's ends, see above).
    // `data_drive`: whether the data channel's reader has a thread of its own or is read by
    // its owner (see ReaderDrive). Throws std::system_error when the system refuses.
    static WorkerChannels create(const ChannelBounds& bounds = {}, ReaderDrive data_drive = ReaderDrive::own_thread);

    WorkerChannels(WorkerChannels&&) noexcept;
    WorkerChannels& operator=(WorkerChannels&&) noexcept;
    ~WorkerChannels();

    std::shared_ptr<QueueWriter> commands;
    std::shared_ptr<QueueReader> results;
    std::shared_ptr<QueueReader> data;

    const ChannelBounds& bounds() const { return _bounds; }
#ifdef _WIN32
    // Where the worker connects, and the key it must present (hex, for its environment).
    std::uint16_t worker_port() const;
    const std::string& worker_key() const;
    // Takes the worker's connections as they come, until all three are in, `limit` has passed,
    // or `process` (a process handle, or null) has ended: what it connected before still
    // counts. A connection without the key, or that has not shown it within `key_limit`, is
    // closed unread.
    void accept_worker(void* process, std::chrono::milliseconds limit = kWorkerConnectLimit,
                       std::chrono::milliseconds key_limit = kWorkerKeyLimit);
#else
    const WorkerChannelFds& worker_fds() const { return _worker_fds; }
#endif
    // Closes this process's copies of the worker's ends (after the spawn, or when it failed).
    // Windows: closes the listener; an end the worker has not connected reads as ended.
    void close_worker_ends();
    // Opens the worker's ends in this process instead (a worker run in-process over real
    // sockets); they then belong to the returned endpoints.
    WorkerEndpoints take_worker_endpoints();

private:
    WorkerChannels();
#ifdef _WIN32
    struct ConnectBack;
    std::unique_ptr<ConnectBack> _connect;
#else
    WorkerChannelFds _worker_fds;
#endif
    ChannelBounds _bounds;
};

#ifdef _WIN32
// The key from this process's environment, taken out of it, so that no process started from
// here inherits it. Empty when there is none.
std::string take_worker_key();
// Connects the worker's ends to the application at 127.0.0.1:`port`, presenting `key`.
// Throws std::invalid_argument for a malformed key, std::system_error when a connection fails.
WorkerEndpoints open_worker_endpoints(std::uint16_t port, std::string_view key, const ChannelBounds& bounds);
#else
// Wraps the inherited descriptors in the worker process; takes ownership of them.
WorkerEndpoints open_worker_endpoints(const WorkerChannelFds& fds, const ChannelBounds& bounds);
#endif

}  // namespace sensor
