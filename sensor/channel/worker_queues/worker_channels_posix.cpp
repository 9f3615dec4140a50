// The channels on Linux: three socketpairs whose worker ends the worker inherits.
#include "sensor/channel/worker_queues/worker_channels.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "sensor/channel/worker_queues/socket_queue.h"

namespace sensor {
namespace {
struct FdPair {
    int app;
    int worker;
};

// Either end of a socketpair both reads and writes, so which one goes to the worker is free; the
// credit a reader sends back needs no second pair. Close-on-exec is set in the creating call, so a
// fork and exec on another thread cannot inherit an end and hold off end of file.
FdPair make_pair_or_throw() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    return {fds[0], fds[1]};
}

// Resetting to -1 makes a repeated call harmless: the number may by then belong to another open
// file.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}
}  // namespace

WorkerChannels WorkerChannels::create(const ChannelBounds& bounds, ReaderDrive data_drive) {
    WorkerChannels ch;
    ch._bounds = bounds;
    const FdPair cmd = make_pair_or_throw();
    // Stored before the next step that can throw, so that unwinding `ch` closes it.
    ch._worker_fds.commands = cmd.worker;
    ch.commands = std::make_shared<SocketQueueWriter>(cmd.app, bounds.commands);
    const FdPair res = make_pair_or_throw();
    ch._worker_fds.results = res.worker;
    ch.results = std::make_shared<SocketQueueReader>(res.app, bounds.results, kDefaultMaxFrameBytes, "result_reader");
    const FdPair dat = make_pair_or_throw();
    ch._worker_fds.data = dat.worker;
    ch.data = std::make_shared<SocketQueueReader>(dat.app, bounds.data, kDefaultMaxFrameBytes, "data_reader",
                                                  kDefaultMaxBufferedBytes, data_drive);
    return ch;
}

WorkerChannels::WorkerChannels() = default;

WorkerChannels::WorkerChannels(WorkerChannels&& other) noexcept
    : commands(std::move(other.commands)),
      results(std::move(other.results)),
      data(std::move(other.data)),
      _worker_fds(std::exchange(other._worker_fds, WorkerChannelFds{})),
      _bounds(other._bounds) {}

WorkerChannels& WorkerChannels::operator=(WorkerChannels&& other) noexcept {
    if (this != &other) {
        // Plain integers close nothing when overwritten, so the old descriptors go first.
        close_worker_ends();
        commands = std::move(other.commands);
        results = std::move(other.results);
        data = std::move(other.data);
        _worker_fds = std::exchange(other._worker_fds, WorkerChannelFds{});
        _bounds = other._bounds;
    }
    return *this;
}

WorkerChannels::~WorkerChannels() { close_worker_ends(); }

void WorkerChannels::close_worker_ends() {
    close_fd(_worker_fds.commands);
    close_fd(_worker_fds.results);
    close_fd(_worker_fds.data);
}

WorkerEndpoints WorkerChannels::take_worker_endpoints() {
    WorkerEndpoints ends = open_worker_endpoints(_worker_fds, _bounds);
    // Forgotten, not closed: the endpoints own them now, and the destructor would otherwise close
    // them a second time.
    _worker_fds = WorkerChannelFds{};
    return ends;
}

// `bounds` should equal those given to create(): a writer starts with that many credits, by
// default 2000 for results, matching the reader opposite.
WorkerEndpoints open_worker_endpoints(const WorkerChannelFds& fds, const ChannelBounds& bounds) {
    WorkerEndpoints ends;
    ends.commands = std::make_shared<SocketQueueReader>(fds.commands, bounds.commands, kDefaultMaxFrameBytes, "cmd_reader");
    ends.results = std::make_shared<SocketQueueWriter>(fds.results, bounds.results);
    ends.data = std::make_shared<SocketQueueWriter>(fds.data, bounds.data);
    return ends;
}

}  // namespace sensor
