// A channel end on Linux: one end of an AF_UNIX socketpair.
#include "sensor/channel/worker_queues/channel_socket.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace sensor {
namespace {
// POSIX lets the two codes differ, so both are tested even though Linux gives them one value.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
}  // namespace

ChannelSocket::ChannelSocket(NativeSocket socket) : _fd(socket) {}

ChannelSocket::~ChannelSocket() {
    if (_fd >= 0) ::close(_fd);
}

std::pair<std::shared_ptr<ChannelSocket>, std::shared_ptr<ChannelSocket>> ChannelSocket::make_pair() {
    int fds[2];
    // Close-on-exec keeps both descriptors out of programs this process executes. A stray copy
    // there would hold an end open after its owner closed it, and the peer would not see the
    // stream end.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    return {std::make_shared<ChannelSocket>(fds[0]), std::make_shared<ChannelSocket>(fds[1])};
}

ChannelSocket::Io ChannelSocket::send(std::span<const std::span<const std::uint8_t>> pieces, bool wait) {
    // Pieces past the 64th are left out of this call, and the kernel may take just part of the
    // others. A caller must therefore go by the returned byte count: of 70 pieces, at most the
    // first 64 are sent.
    constexpr std::size_t kMaxPieces = 64;
    std::array<iovec, kMaxPieces> iov{};
    std::size_t count = 0;
    for (const auto& piece : pieces) {
        if (count == kMaxPieces) break;
        iov[count++] = iovec{const_cast<std::uint8_t*>(piece.data()), piece.size()};
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE, which ends the
    // process by default; with it the call fails with EPIPE, handled below.
    const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
    for (;;) {
        const ssize_t n = ::sendmsg(_fd, &msg, flags);
        if (n >= 0) return {static_cast<std::size_t>(n), IoStatus::ok};
        // The signal came before a byte was moved, so trying again sends nothing twice.
        if (errno == EINTR) continue;
        if (would_block(errno)) return {0, IoStatus::would_block};
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return {0, IoStatus::ended};
        return {0, IoStatus::failed};
    }
}

ChannelSocket::Io ChannelSocket::receive(std::span<std::uint8_t> into, bool wait) {
    for (;;) {
        const ssize_t n = ::recv(_fd, into.data(), into.size(), wait ? 0 : MSG_DONTWAIT);
        if (n > 0) return {static_cast<std::size_t>(n), IoStatus::ok};
        // Zero marks the end of the stream, but recv can also return it for a zero-length buffer,
        // so callers must pass room for at least one byte.
        if (n == 0) return {0, IoStatus::ended};
        if (errno == EINTR) continue;
        if (would_block(errno)) return {0, IoStatus::would_block};
        return {0, IoStatus::ended};  // a broken socket: its peer is as good as gone
    }
}

ChannelSocket::Readiness ChannelSocket::wait(bool for_write, std::optional<std::chrono::nanoseconds> limit) {
    pollfd pfd{_fd, static_cast<short>(POLLIN | (for_write ? POLLOUT : 0)), 0};
    timespec ts{};
    if (limit) {
        // A negative limit becomes 0, which looks once without waiting. A limit of 1.5 s is
        // 1,500,000,000 ns and splits into 1 s and 500,000,000 ns, since ppoll refuses a
        // nanosecond part of a full second or more.
        const auto ns = std::max<std::int64_t>(0, limit->count());
        ts = timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    // An interruption or error shows as nothing seen; the caller looks again.
    if (::ppoll(&pfd, 1, limit ? &ts : nullptr, nullptr) <= 0) return {};
    // poll reports hangups and errors unasked; counting them as readable sends the caller on to
    // receive(), which gives the outcome.
    return {(pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0, (pfd.revents & POLLOUT) != 0};
}

// The descriptor stays open until the destructor, so its number cannot be reused while another
// thread is still waiting on it.
void ChannelSocket::shutdown() { ::shutdown(_fd, SHUT_RDWR); }

// On a socketpair, shutting both directions already makes the peer's sends fail, so this needs
// nothing beyond shutdown().
void ChannelSocket::refuse() { ::shutdown(_fd, SHUT_RDWR); }

// A socketpair's end closes without losing what its peer has not read: nothing to do.
void ChannelSocket::peer_finished() {}

void ChannelSocket::finish(std::chrono::milliseconds) { shutdown(); }

std::size_t ChannelSocket::send_buffer_size() const {
    int size = 0;
    socklen_t size_len = sizeof size;
    if (::getsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &size, &size_len) != 0 || size < 0) return 0;
    return static_cast<std::size_t>(size);
}

// Zero is a real answer, meaning nothing is waiting for the peer; a failed query gives nullopt
// instead, and callers must keep the two apart.
std::optional<std::size_t> ChannelSocket::queued_send_bytes() const {
    int queued = 0;
    if (::ioctl(_fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::size_t>(queued);
}

// Ownership stays with this object: a caller may wait on the descriptor but must not close it,
// because the destructor does.
NativeSocket ChannelSocket::native() const { return _fd; }

}  // namespace sensor
