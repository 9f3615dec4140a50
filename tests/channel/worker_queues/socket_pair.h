#pragma once
// The channel's sockets for tests on either system: a connected pair (a socketpair on Linux, a
// loopback connection on Windows), and a wait on a reader's socket.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include "sensor/channel/worker_queues/channel_socket.h"

namespace sensor::testing {

struct SocketPair {
    std::shared_ptr<ChannelSocket> a, b;
};

inline SocketPair socket_pair() {
    auto [a, b] = ChannelSocket::make_pair();
    return {std::move(a), std::move(b)};
}

// True once `socket` is readable (data or its end) within `limit`.
inline bool readable_within(NativeSocket socket, std::chrono::milliseconds limit) {
#ifdef _WIN32
    WSAPOLLFD pfd{static_cast<SOCKET>(socket), POLLRDNORM, 0};
    return ::WSAPoll(&pfd, 1, static_cast<int>(limit.count())) == 1;
#else
    pollfd pfd{socket, POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(limit.count())) == 1;
#endif
}

// A raw peer's whole send; false when the socket refused.
inline bool send_all(ChannelSocket& socket, const void* data, std::size_t size) {
    std::span<const std::uint8_t> rest(static_cast<const std::uint8_t*>(data), size);
    while (!rest.empty()) {
        const auto sent = socket.send(std::span(&rest, 1), true);
        if (sent.status != ChannelSocket::IoStatus::ok) return false;
        rest = rest.subspan(sent.bytes);
    }
    return true;
}

}  // namespace sensor::testing
