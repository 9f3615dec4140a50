#include "sensor/app/worker_proxy/watched_socket.h"

#include <winsock2.h>

namespace sensor::proxy_detail {

std::optional<WatchedSocket> watch_copy_of(const asio::any_io_executor& executor, NativeSocket socket) {
    // A socket's copy is made through Winsock (a handle's copy would bypass it); no child
    // inherits it.
    WSAPROTOCOL_INFOW info{};
    if (::WSADuplicateSocketW(static_cast<SOCKET>(socket), ::GetCurrentProcessId(), &info) != 0) return std::nullopt;
    const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (copy == INVALID_SOCKET) return std::nullopt;
    try {
        WatchedSocket watched(executor);
        std::error_code ec;
        watched.assign(info.iAddressFamily == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), copy, ec);
        if (!ec) return watched;
    } catch (...) {
    }
    ::closesocket(copy);
    return std::nullopt;
}

}  // namespace sensor::proxy_detail
