#pragma once
// The data channel's reader as the proxy's result loop drives it (no thread of its own, batch
// frames kept as bytes), on a socket whose other end is closed: credit goes nowhere, so only
// the reading side is measured. Bytes are fed with take_in_received.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "sensor/channel/worker_queues/frame_buffers.h"
#include "sensor/channel/worker_queues/socket_queue.h"

namespace sensor::testing {

// Null when no socket could be had.
inline std::unique_ptr<SocketQueueReader> owner_driven_batch_reader() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    ::close(fds[0]);
    auto reader = std::make_unique<SocketQueueReader>(fds[1], 2000, kDefaultMaxFrameBytes, "reader",
                                                      kDefaultMaxBufferedBytes, ReaderDrive::by_owner);
    reader->receive_through_owner();
    reader->keep_batch_frames(std::make_shared<FrameBuffers>());
    return reader;
}

}  // namespace sensor::testing
