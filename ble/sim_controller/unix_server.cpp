#include "ble/sim_controller/unix_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "ble/sim_controller/scenario_sensors.h"

namespace ble::sim {

namespace {
// What the wake pipe carries.
constexpr char STOP = 1, HOST_GONE = 2;
}  // namespace

UnixControllerServer::UnixControllerServer(std::string path, SimControllerOptions options,
                                           std::vector<SimAdvertiser> advertisers,
                                           std::vector<std::shared_ptr<SimSensor>> sensors)
    : _path(std::move(path)), _options(std::move(options)), _advertisers(std::move(advertisers)),
      _sensors(std::move(sensors)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (_path.size() >= sizeof addr.sun_path)
        throw std::system_error(std::make_error_code(std::errc::filename_too_long), "unix socket path");
    std::memcpy(addr.sun_path, _path.data(), _path.size());
    // A socket an earlier run left behind is replaced; anything else there is not ours to remove.
    struct stat there {};
    if (::lstat(_path.c_str(), &there) == 0) {
        if (!S_ISSOCK(there.st_mode))
            throw std::system_error(std::make_error_code(std::errc::file_exists), _path + " is not a socket");
        ::unlink(_path.c_str());
    }
    _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_listener < 0) throw std::system_error(errno, std::generic_category(), "socket");
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(_listener, 4) != 0) {
        const int err = errno;
        ::close(_listener);
        throw std::system_error(err, std::generic_category(), "listen " + _path);
    }
    if (::pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    _thread = std::thread([this] { run(); });
}

UnixControllerServer::~UnixControllerServer() {
    (void)!::write(_wake[1], &STOP, 1);
    if (_thread.joinable()) _thread.join();
    {
        std::lock_guard lock(_mu);
        _hosts.clear();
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
        if (fds[1].revents) {
            char got[16];
            bool stop = false;
            for (ssize_t n; (n = ::read(_wake[0], got, sizeof got)) > 0;)
                stop = stop || std::find(got, got + n, STOP) != got + n;
            if (stop) return;
            // Before a new host comes in, so that it finds the sensors free.
            release_gone_hosts();
        }
        if (fds[0].revents & POLLIN) accept_host();
    }
}

void UnixControllerServer::accept_host() {
    const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The link answers the host from its first command on: a host that has had an answer is
    // counted, and finds its own controller current, not the previous host's.
    ++_connections;
    std::lock_guard lock(_mu);
    Host host;
    host.link = std::make_unique<ControllerLink>(fd, _options, [this] { (void)!::write(_wake[1], &HOST_GONE, 1); });
    if (_link_up_hook) _link_up_hook();
    for (const auto& a : _advertisers) host.link->controller().add_advertiser(a);
    if (!_sensors.empty()) host.gatt = serve_sensors(host.link->controller(), _sensors);
    _hosts.push_back(std::move(host));
}

// A host gone leaves its sensors connected to its server's links: the server lets them go.
void UnixControllerServer::release_gone_hosts() {
    std::vector<std::unique_ptr<SimGattServer>> gone;
    {
        std::lock_guard lock(_mu);
        for (auto& host : _hosts)
            if (host.gatt && host.link->host_gone()) gone.push_back(std::move(host.gatt));
    }
}

void UnixControllerServer::serve_until(const std::atomic<bool>& stop) {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace ble::sim
