#pragma once
// The data channel's socket as the proxy's result loop waits on it (message_routing.cpp): an
// Asio object over a copy of the channel reader's socket, so that the reader's own stays its
// own to close. Linux: a stream descriptor; Windows: a TCP socket, whose waits Asio runs
// through its completion port.
#include <optional>

#include <asio/any_io_executor.hpp>
#ifdef _WIN32
#include <asio/ip/tcp.hpp>
#else
#include <asio/posix/stream_descriptor.hpp>
#endif

#include "sensor/channel/worker_queues/channel_socket.h"

namespace sensor::proxy_detail {

#ifdef _WIN32
using WatchedSocket = asio::ip::tcp::socket;
#else
using WatchedSocket = asio::posix::stream_descriptor;
#endif

// A copy of `socket` on `executor`; nullopt when none can be had.
std::optional<WatchedSocket> watch_copy_of(const asio::any_io_executor& executor, NativeSocket socket);

}  // namespace sensor::proxy_detail
