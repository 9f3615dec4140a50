#include "ble/sim_controller/unix_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace ble::sim {

UnixControllerServer::UnixControllerServer(std::string path, SimControllerOptions options,
                                           std::vector<SimAdvertiser> advertisers)
    : _path(std::move(path)), _options(std::move(options)), _advertisers(std::move(advertisers)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (_path.size() >= sizeof addr.sun_path)
        throw std::system_error(std::make_error_code(std::errc::filename_too_long), "unix socket path");
    std::memcpy(addr.sun_path, _path.data(), _path.size());
    _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_listener < 0) throw std::system_error(errno, std::generic_category(), "socket");
    ::unlink(_path.c_str());
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(_listener, 4) != 0) {
        const int err = errno;
        ::close(_listener);
        throw std::system_error(err, std::generic_category(), "listen " + _path);
    }
    if (::pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    _thread = std::thread([this] { run(); });
}

UnixControllerServer::~UnixControllerServer() {
    const char byte = 1;
    (void)!::write(_wake[1], &byte, 1);
    if (_thread.joinable()) _thread.join();
    {
        std::lock_guard lock(_mu);
        _links.clear();
    }
    ::close(_listener);
    ::close(_wake[0]);
    ::close(_wake[1]);
    ::unlink(_path.c_str());
}

void UnixControllerServer::run() {
    for (;;) {
        pollfd fds[2] = {{_listener, POLLIN, 0}, {_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto link = std::make_unique<ControllerLink>(fd, _options);
        for (const auto& a : _advertisers) link->controller().add_advertiser(a);
        std::lock_guard lock(_mu);
        _links.push_back(std::move(link));
        ++_connections;
    }
}

void UnixControllerServer::serve_until(const std::atomic<bool>& stop) {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace ble::sim
