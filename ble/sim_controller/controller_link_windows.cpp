// The controller's link on Windows: Winsock has no socketpair, so the two ends are a pair of
// TCP sockets connected over loopback, and a second such pair wakes the link's thread.
#include "ble/sim_controller/controller_link.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace ble::sim {

namespace {

// Runs before the first socket call of each pair. If WSAStartup fails the exception leaves the
// once_flag unset, so a later call tries again; the error code is the return value itself, not
// WSAGetLastError.
void ensure_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        if (const int rc = ::WSAStartup(MAKEWORD(2, 2), &data); rc != 0)
            throw std::system_error(rc, std::system_category(), "WSAStartup");
    });
}

// The error code is read while the exception is being built, before unwinding closes any socket
// and can overwrite it.
[[noreturn]] void throw_socket_error(const char* what) {
    throw std::system_error(::WSAGetLastError(), std::system_category(), what);
}

// Two connected stream sockets: a listener on 127.0.0.1, an ephemeral port, one connect,
// one accept. The listener is gone before this returns, so nothing else can reach the pair.
std::pair<SOCKET, SOCKET> loopback_pair() {
    ensure_winsock();
    // Owns a socket until it is handed out: a throw at any step below closes whatever was opened
    // so far.
    struct Closer {
        SOCKET s = INVALID_SOCKET;
        ~Closer() {
            if (s != INVALID_SOCKET) ::closesocket(s);
        }
    } listener, client, server;
    listener.s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener.s == INVALID_SOCKET) throw_socket_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below writes the chosen one back into
    // addr, which connect then uses.
    addr.sin_port = 0;
    int length = sizeof addr;
    if (::bind(listener.s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw_socket_error("bind");
    if (::listen(listener.s, 1) != 0) throw_socket_error("listen");
    if (::getsockname(listener.s, reinterpret_cast<sockaddr*>(&addr), &length) != 0) throw_socket_error("getsockname");
    client.s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (client.s == INVALID_SOCKET) throw_socket_error("socket");
    // One thread can do both halves, because the backlog completes a blocking connect before
    // accept is called.
    if (::connect(client.s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw_socket_error("connect");
    sockaddr_in peer{};
    int peer_length = sizeof peer;
    sockaddr_in local{};
    int local_length = sizeof local;
    server.s = ::accept(listener.s, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (server.s == INVALID_SOCKET) throw_socket_error("accept");
    // The one accepted must be our own connect.
    if (::getsockname(client.s, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 || peer.sin_port != local.sin_port)
        throw std::system_error(std::make_error_code(std::errc::connection_refused), "loopback pair");
    // Small H4 packets, each waiting for its answer.
    const BOOL on = TRUE;
    ::setsockopt(client.s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    ::setsockopt(server.s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    // Swapping in INVALID_SOCKET takes both ends away from their Closers, so that only the
    // listener is closed on return. The accepted end comes first, the connecting end second.
    return {std::exchange(server.s, INVALID_SOCKET), std::exchange(client.s, INVALID_SOCKET)};
}

}  // namespace

ControllerLink::ControllerLink(HostStream fd, SimControllerOptions options, std::function<void()> on_host_gone)
    : _fd(fd), _on_host_gone(std::move(on_host_gone)) {
    // The wake pair and the controller must both exist before the thread starts, since run uses
    // them from its first pass.
    const auto [wake_read, wake_write] = loopback_pair();
    _wake[0] = wake_read;
    _wake[1] = wake_write;
    // The controller calls this with its own lock held, so a send that blocks also holds up other
    // callers of the controller.
    _controller = std::make_unique<SimController>(std::move(options), [this](std::vector<uint8_t> bytes) { write_all(bytes); });
    _thread = std::thread([this] { run(); });
}

// Order matters: the flag is set, the byte ends a poll in progress, and the sockets are closed
// only after the join, so the thread cannot poll or read a closed handle.
ControllerLink::~ControllerLink() {
    _stop = true;
    const char byte = 1;
    ::send(static_cast<SOCKET>(_wake[1]), &byte, 1, 0);
    if (_thread.joinable()) _thread.join();
    if (_fd != HostStream(INVALID_SOCKET)) ::closesocket(static_cast<SOCKET>(_fd));
    ::closesocket(static_cast<SOCKET>(_wake[0]));
    ::closesocket(static_cast<SOCKET>(_wake[1]));
}

// Ends the stream both ways but keeps the handle open, since the thread may still be using it; the
// destructor closes it.
void ControllerLink::disconnect() { ::shutdown(static_cast<SOCKET>(_fd), SD_BOTH); }

// send may take only part of a chunk, so each pass goes on from what was accepted. Chunks are
// capped at 1 MiB to fit send's int length: 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB if each
// is taken whole.
void ControllerLink::write_all(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const int chunk = static_cast<int>(std::min<size_t>(bytes.size() - done, 1 << 20));
        const int n = ::send(static_cast<SOCKET>(_fd), reinterpret_cast<const char*>(bytes.data() + done), chunk, 0);
        if (n <= 0) return;  // the host is gone; what it would have read does not matter
        done += static_cast<size_t>(n);
    }
}

void ControllerLink::run() {
    auto next_round = std::chrono::steady_clock::now();
    bool was_scanning = false;
    char buf[1024];
    while (!_stop) {
        const auto now = std::chrono::steady_clock::now();
        const bool scanning = _controller->scanning();
        // A scan that has just started gets its first round at once. Later rounds are timed from
        // the last one sent, so a delay does not cause a burst to catch up.
        if (scanning && (!was_scanning || now >= next_round)) {
            _controller->advertising_tick();
            next_round = now + ADVERTISING_INTERVAL;
        }
        was_scanning = scanning;
        WSAPOLLFD fds[2] = {{static_cast<SOCKET>(_fd), POLLRDNORM, 0}, {static_cast<SOCKET>(_wake[0]), POLLRDNORM, 0}};
        const int timeout_ms = scanning ? static_cast<int>(ADVERTISING_INTERVAL.count()) : 50;
        if (::WSAPoll(fds, _host_gone ? 1 : 2, timeout_ms) == SOCKET_ERROR) return;
        // Anything on the wake socket means the destructor is waiting; the byte itself is not
        // read.
        if (fds[1].revents) return;
        // A hang-up or an error also goes on to recv, which reports it as a result of zero or
        // less. A time-out has no flags set and starts the next pass.
        if (_host_gone || !(fds[0].revents & (POLLRDNORM | POLLHUP | POLLERR))) continue;
        const int n = ::recv(static_cast<SOCKET>(_fd), buf, sizeof buf, 0);
        // Zero is an orderly close and a negative value an error; both end the link. The callback
        // runs on this thread, so it must not destroy the link, whose destructor joins this
        // thread.
        if (n <= 0) {
            _host_gone = true;
            if (_on_host_gone) _on_host_gone();
            return;
        }
        // A read can end in the middle of a packet or hold several; the controller keeps the
        // remainder until the next call.
        _controller->receive(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n)));
    }
}

// The link takes over the first end and closes it in its destructor; the second belongs to the
// caller.
std::pair<std::unique_ptr<ControllerLink>, HostStream> controller_on_socketpair(SimControllerOptions options) {
    const auto [controller_end, host_end] = loopback_pair();
    return {std::make_unique<ControllerLink>(controller_end, std::move(options)), host_end};
}

}  // namespace ble::sim
