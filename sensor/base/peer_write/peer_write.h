#pragma once
// Writes to a descriptor whose reader may be gone (a socket, a pipe, a FIFO, a terminal).
// Such a write fails with EPIPE instead of raising SIGPIPE, whatever the application has
// done with SIGPIPE: its default action would end the whole process because one peer left.
#include <sys/types.h>

#include <cstddef>

namespace sensor {

// ::write() without SIGPIPE, EINTR retried: otherwise the same result and errno. A socket
// is written with MSG_NOSIGNAL; anything else with SIGPIPE held back in the calling thread
// for the call, and a SIGPIPE the write itself raised taken away before it is let through.
// Windows has no SIGPIPE: there `fd` is a C runtime descriptor, written with _write (at most
// INT_MAX bytes at once).
ssize_t write_to_peer(int fd, const void* data, std::size_t size);

}  // namespace sensor
