/*
 * Connects a simulated controller to a host over a stream socket. One thread, run(), polls the
 * socket and a wake pipe, feeds incoming bytes to the controller and triggers its advertising
 * rounds; the controller's output comes back through write_all. The thread ends when the
 * destructor writes to the pipe or the host's stream ends.
 */
#include "ble/sim_controller/controller_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "sensor/base/peer_write/peer_write.h"

namespace ble::sim {

ControllerLink::ControllerLink(int fd, SimControllerOptions options, std::function<void()> on_host_gone)
    : _fd(fd), _on_host_gone(std::move(on_host_gone)) {
    if (::pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    _controller = std::make_unique<SimController>(std::move(options), [this](std::vector<uint8_t> bytes) { write_all(bytes); });
    // Started last, because run() uses the pipe and the controller at once.
    _thread = std::thread([this] { run(); });
}

ControllerLink::~ControllerLink() {
    _stop = true;
    const char byte = 1;
    (void)!::write(_wake[1], &byte, 1);
    // Joined before the descriptors are closed, so the thread never polls a closed one.
    if (_thread.joinable()) _thread.join();
    if (_fd >= 0) ::close(_fd);
    ::close(_wake[0]);
    ::close(_wake[1]);
}

// Shutdown keeps the descriptor valid for the thread still polling it. That thread's own read then
// hits end of stream too, so on_host_gone runs here as well.
void ControllerLink::disconnect() { ::shutdown(_fd, SHUT_RDWR); }

void ControllerLink::write_all(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // An answer can still be on its way when the host closes its end.
        const ssize_t n = sensor::write_to_peer(_fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;  // the host is gone; what it would have read does not matter
        done += static_cast<size_t>(n);
    }
}

void ControllerLink::run() {
    auto next_round = std::chrono::steady_clock::now();
    bool was_scanning = false;
    uint8_t buf[1024];
    while (!_stop) {
        const auto now = std::chrono::steady_clock::now();
        const bool scanning = _controller->scanning();
        if (scanning && (!was_scanning || now >= next_round)) {
            _controller->advertising_tick();
            next_round = now + ADVERTISING_INTERVAL;
        }
        was_scanning = scanning;
        pollfd fds[2] = {{_fd, POLLIN, 0}, {_wake[0], POLLIN, 0}};
        // While idle, the 50 ms limit bounds how late a scan switched on from another thread is
        // noticed.
        const int timeout_ms = scanning ? static_cast<int>(ADVERTISING_INTERVAL.count()) : 50;
        // After an interrupted poll both revents are still zero, so the loop simply goes round
        // again.
        if (::poll(fds, _host_gone ? 1 : 2, timeout_ms) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (_host_gone || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(_fd, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            // Set before the callback, which can therefore rely on host_gone(). The callback must
            // not destroy the link, since the destructor joins this very thread.
            _host_gone = true;
            if (_on_host_gone) _on_host_gone();
            return;
        }
        _controller->receive(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    }
}

std::pair<std::unique_ptr<ControllerLink>, int> controller_on_socketpair(SimControllerOptions options) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    // The link owns the first end; the caller must close the second.
    return {std::make_unique<ControllerLink>(fds[0], std::move(options)), fds[1]};
}

}  // namespace ble::sim
