/*
 * Duplicates a descriptor, close-on-exec so spawned programs don't inherit it, and hands the copy
 * to Asio.
 */
#include "sensor/app/worker_proxy/watched_socket.h"

#include <fcntl.h>
#include <unistd.h>

namespace sensor::proxy_detail {

std::optional<WatchedSocket> watch_copy_of(const asio::any_io_executor& executor, NativeSocket socket) {
    const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    try {
        // If this throws, nothing owns the copy yet, so the handler closes it.
        return WatchedSocket(executor, copy);
    } catch (...) {
        ::close(copy);
        return std::nullopt;
    }
}

}  // namespace sensor::proxy_detail
