// A channel end on Windows: one end of a loopback TCP connection, non-blocking, its waits in
// WSAPoll. Winsock's shutdown does not end a WSAPoll in progress on the same socket, so each end
// also polls a latch of its own (a UDP socket sent one byte to itself) that a shut-down trips.
#include "sensor/channel/worker_queues/channel_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "sensor/channel/worker_queues/winsock_setup.h"

namespace sensor {
namespace winsock {

void start() {
    static const int started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) throw std::system_error(started, std::system_category(), "WSAStartup");
}

int last_error() { return ::WSAGetLastError(); }

std::string last_error_text(int error) { return std::system_category().message(error); }

NativeSocket tcp_socket() {
    start();
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) throw std::system_error(last_error(), std::system_category(), "socket");
    return s;
}

void close(NativeSocket socket) {
    if (socket != kNoSocket) ::closesocket(static_cast<SOCKET>(socket));
}

namespace {
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

[[noreturn]] void fail(NativeSocket socket, const char* what) {
    const int error = last_error();
    close(socket);
    throw std::system_error(error, std::system_category(), what);
}
}  // namespace

NativeSocket listen_loopback(std::uint16_t& port) {
    const NativeSocket s = tcp_socket();
    // Nobody else may take over the port while this listener holds it.
    BOOL exclusive = TRUE;
    ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    sockaddr_in address = loopback(0);
    if (::bind(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail(s, "bind");
    if (::listen(static_cast<SOCKET>(s), SOMAXCONN) != 0) fail(s, "listen");
    int length = sizeof address;
    if (::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail(s, "getsockname");
    port = ntohs(address.sin_port);
    return s;
}

NativeSocket connect_loopback(std::uint16_t port) {
    const NativeSocket s = tcp_socket();
    const sockaddr_in address = loopback(port);
    if (::connect(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail(s, "connect");
    return s;
}

void prepare_connected(NativeSocket socket) {
    const auto s = static_cast<SOCKET>(socket);
    // An accepted socket is made anew: keep it out of every child, as the listener is.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    BOOL no_delay = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
    u_long non_blocking = 1;
    ::ioctlsocket(s, FIONBIO, &non_blocking);
}

}  // namespace winsock

namespace {
// How long a socket being destroyed waits for its peer to end (see finish()).
constexpr std::chrono::milliseconds kCloseLinger{1000};

int poll_timeout(std::optional<std::chrono::nanoseconds> limit) {
    if (!limit) return -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(std::chrono::nanoseconds::zero(), *limit));
    return static_cast<int>(std::min<std::int64_t>(ms.count(), INT_MAX));
}

ChannelSocket::IoStatus status_of(int error) {
    // No buffer space just now is worth another try; anything else means the connection is over.
    return error == WSAENOBUFS ? ChannelSocket::IoStatus::failed : ChannelSocket::IoStatus::ended;
}

// Readable once tripped, and ever after.
class Latch {
public:
    Latch() {
        _socket = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (_socket == INVALID_SOCKET) throw std::system_error(winsock::last_error(), std::system_category(), "socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        // Connected to itself: it takes datagrams from nowhere else.
        if (::bind(_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::connect(_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const int error = winsock::last_error();
            ::closesocket(_socket);
            throw std::system_error(error, std::system_category(), "latch");
        }
        u_long non_blocking = 1;
        ::ioctlsocket(_socket, FIONBIO, &non_blocking);
    }
    ~Latch() { ::closesocket(_socket); }
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void trip() {
        if (_tripped.exchange(true)) return;
        const char byte = 1;
        ::send(_socket, &byte, 1, 0);
    }
    SOCKET socket() const { return _socket; }

private:
    SOCKET _socket = INVALID_SOCKET;
    std::atomic<bool> _tripped{false};
};
}  // namespace

struct ChannelSocket::State {
    enum class Phase { unattached, attached, given_up };

    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::unattached;    // under mutex; attached and given_up are final
    std::atomic<bool> attached{false};  // phase == attached, for the calls that need no lock
    SOCKET socket = INVALID_SOCKET;     // set before `attached`, then constant
    std::vector<std::uint8_t> pending;  // sent while unattached; under mutex
    std::atomic<bool> shut{false};      // nothing more is sent or received here
    bool refused = false;               // receiving shut too (the peer's sends fail); under mutex
    Latch latch;
};

ChannelSocket::ChannelSocket() : _state(std::make_unique<State>()) {}

ChannelSocket::ChannelSocket(NativeSocket socket) : ChannelSocket() {
    _state->socket = static_cast<SOCKET>(socket);
    _state->phase = State::Phase::attached;
    _state->attached.store(true);
}

ChannelSocket::~ChannelSocket() {
    if (!_state->attached.load()) return;
    finish(kCloseLinger);
    ::closesocket(_state->socket);
}

std::shared_ptr<ChannelSocket> ChannelSocket::unattached() {
    winsock::start();
    return std::shared_ptr<ChannelSocket>(new ChannelSocket());
}

std::pair<std::shared_ptr<ChannelSocket>, std::shared_ptr<ChannelSocket>> ChannelSocket::make_pair() {
    std::uint16_t port = 0;
    const NativeSocket listener = winsock::listen_loopback(port);
    NativeSocket client = kNoSocket;
    try {
        client = winsock::connect_loopback(port);
    } catch (...) {
        winsock::close(listener);
        throw;
    }
    // Only this process knows the port, and only for this moment; the accepted peer must still
    // be the connection just made.
    sockaddr_in client_address{}, accepted_address{};
    int length = sizeof client_address;
    ::getsockname(static_cast<SOCKET>(client), reinterpret_cast<sockaddr*>(&client_address), &length);
    length = sizeof accepted_address;
    const SOCKET accepted =
        ::accept(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&accepted_address), &length);
    const int error = winsock::last_error();
    winsock::close(listener);
    if (accepted == INVALID_SOCKET || accepted_address.sin_port != client_address.sin_port) {
        if (accepted != INVALID_SOCKET) ::closesocket(accepted);
        winsock::close(client);
        throw std::system_error(accepted == INVALID_SOCKET ? error : WSAECONNREFUSED, std::system_category(), "accept");
    }
    winsock::prepare_connected(client);
    winsock::prepare_connected(accepted);
    return {std::make_shared<ChannelSocket>(client), std::make_shared<ChannelSocket>(accepted)};
}

bool ChannelSocket::attach(NativeSocket socket, std::chrono::milliseconds limit) {
    State& s = *_state;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(s.mutex);
    if (s.phase != State::Phase::unattached) {
        winsock::close(socket);
        return false;
    }
    const auto sock = static_cast<SOCKET>(socket);
    // What was sent before goes first; nobody sends meanwhile (they wait for the lock).
    std::size_t done = 0;
    while (done < s.pending.size()) {
        const int n = ::send(sock, reinterpret_cast<const char*>(s.pending.data() + done),
                             static_cast<int>(std::min<std::size_t>(s.pending.size() - done, INT_MAX)), 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (n < 0 && winsock::last_error() == WSAEWOULDBLOCK && now < deadline) {
            WSAPOLLFD pfd{sock, POLLWRNORM, 0};
            ::WSAPoll(&pfd, 1, poll_timeout(deadline - now));
            continue;
        }
        // The peer does not take them: it is as if it never came.
        ::closesocket(sock);
        s.pending = {};
        s.phase = State::Phase::given_up;
        s.changed.notify_all();
        return false;
    }
    s.pending = {};
    s.socket = sock;
    s.phase = State::Phase::attached;
    s.attached.store(true);
    // Shut before the peer came: it reads what was sent, then the end.
    if (s.shut.load()) ::shutdown(sock, s.refused ? SD_BOTH : SD_SEND);
    s.changed.notify_all();
    return true;
}

void ChannelSocket::give_up() {
    State& s = *_state;
    {
        std::lock_guard lock(s.mutex);
        if (s.phase != State::Phase::unattached) return;
        s.phase = State::Phase::given_up;
        s.pending = {};
    }
    s.changed.notify_all();
}

ChannelSocket::Io ChannelSocket::send(std::span<const std::span<const std::uint8_t>> pieces, bool wait) {
    State& s = *_state;
    if (s.shut.load()) return {0, IoStatus::ended};
    if (!s.attached.load()) {
        std::lock_guard lock(s.mutex);
        if (s.phase == State::Phase::given_up || s.shut.load()) return {0, IoStatus::ended};
        if (s.phase == State::Phase::unattached) {
            std::size_t total = 0;
            for (const auto& piece : pieces) {
                s.pending.insert(s.pending.end(), piece.begin(), piece.end());
                total += piece.size();
            }
            return {total, IoStatus::ok};
        }
    }
    constexpr std::size_t kMaxPieces = 64;
    std::array<WSABUF, kMaxPieces> buffers{};
    DWORD count = 0;
    for (const auto& piece : pieces) {
        if (count == kMaxPieces) break;
        buffers[count++] = WSABUF{static_cast<ULONG>(piece.size()), reinterpret_cast<char*>(const_cast<std::uint8_t*>(piece.data()))};
    }
    for (;;) {
        DWORD sent = 0;
        if (::WSASend(s.socket, buffers.data(), count, &sent, 0, nullptr, nullptr) == 0) return {sent, IoStatus::ok};
        const int error = winsock::last_error();
        if (error == WSAEINTR) continue;
        if (error != WSAEWOULDBLOCK) return {0, status_of(error)};
        if (!wait) return {0, IoStatus::would_block};
        this->wait(true, std::nullopt);
        if (s.shut.load()) return {0, IoStatus::ended};
    }
}

ChannelSocket::Io ChannelSocket::receive(std::span<std::uint8_t> into, bool wait) {
    State& s = *_state;
    for (;;) {
        // A shut end reads nothing more, as a Linux socket shut for reading does.
        if (s.shut.load()) return {0, IoStatus::ended};
        if (!s.attached.load()) {
            std::unique_lock lock(s.mutex);
            if (s.phase == State::Phase::given_up) return {0, IoStatus::ended};
            if (s.phase == State::Phase::unattached) {
                if (!wait) return {0, IoStatus::would_block};
                s.changed.wait(lock, [&] { return s.phase != State::Phase::unattached || s.shut.load(); });
                continue;
            }
        }
        const int n = ::recv(s.socket, reinterpret_cast<char*>(into.data()),
                             static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX)), 0);
        if (n > 0) return {static_cast<std::size_t>(n), IoStatus::ok};
        if (n == 0) return {0, IoStatus::ended};
        const int error = winsock::last_error();
        if (error == WSAEINTR) continue;
        if (error != WSAEWOULDBLOCK) return {0, IoStatus::ended};
        if (!wait) return {0, IoStatus::would_block};
        this->wait(false, std::nullopt);
    }
}

ChannelSocket::Readiness ChannelSocket::wait(bool for_write, std::optional<std::chrono::nanoseconds> limit) {
    State& s = *_state;
    if (s.shut.load()) return {true, true};
    if (!s.attached.load()) {
        std::unique_lock lock(s.mutex);
        const auto changed = [&] { return s.phase != State::Phase::unattached || s.shut.load(); };
        if (limit) s.changed.wait_for(lock, *limit, changed);
        else s.changed.wait(lock, changed);
        // Whatever changed, the caller's next call finds out.
        return changed() ? Readiness{true, true} : Readiness{};
    }
    std::array<WSAPOLLFD, 2> fds{WSAPOLLFD{s.socket, static_cast<SHORT>(POLLRDNORM | (for_write ? POLLWRNORM : 0)), 0},
                                 WSAPOLLFD{s.latch.socket(), POLLRDNORM, 0}};
    if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), poll_timeout(limit)) <= 0) return {};
    if (fds[1].revents != 0) return {true, true};  // shut: every call now ends
    return {(fds[0].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0, (fds[0].revents & POLLWRNORM) != 0};
}

void ChannelSocket::shutdown() {
    State& s = *_state;
    {
        std::lock_guard lock(s.mutex);
        if (s.shut.exchange(true)) return;
        // Sending only: a Windows socket shut for receiving resets the connection once data
        // comes, and a reset costs the peer what it has not read yet.
        if (s.phase == State::Phase::attached) ::shutdown(s.socket, SD_SEND);
    }
    s.latch.trip();
    s.changed.notify_all();
}

void ChannelSocket::refuse() {
    State& s = *_state;
    {
        std::lock_guard lock(s.mutex);
        s.refused = true;
        s.shut.store(true);
        // The peer's further sends fail; what it loses is what this end sent it: credit.
        if (s.phase == State::Phase::attached) ::shutdown(s.socket, SD_BOTH);
    }
    s.latch.trip();
    s.changed.notify_all();
}

void ChannelSocket::peer_finished() {
    State& s = *_state;
    if (s.attached.load()) ::shutdown(s.socket, SD_SEND);
}

void ChannelSocket::finish(std::chrono::milliseconds limit) {
    State& s = *_state;
    shutdown();
    if (!s.attached.load()) return;
    {
        std::lock_guard lock(s.mutex);
        if (s.refused) return;  // nothing more can be received: no reset to spare the peer
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<char, 512> sink;
    for (;;) {
        const int n = ::recv(s.socket, sink.data(), static_cast<int>(sink.size()), 0);
        if (n > 0) continue;
        if (n == 0 || winsock::last_error() != WSAEWOULDBLOCK) return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        WSAPOLLFD pfd{s.socket, POLLRDNORM, 0};
        ::WSAPoll(&pfd, 1, poll_timeout(deadline - now));
    }
}

std::size_t ChannelSocket::send_buffer_size() const { return 0; }

// Winsock has no count of the bytes a socket holds unsent (Linux's SIOCOUTQ): the channel then
// sends what the socket takes and finishes a frame it cut (socket_queue_writer.cpp).
std::optional<std::size_t> ChannelSocket::queued_send_bytes() const { return std::nullopt; }

NativeSocket ChannelSocket::native() const {
    return _state->attached.load() ? static_cast<NativeSocket>(_state->socket) : kNoSocket;
}

}  // namespace sensor
