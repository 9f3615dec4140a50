#pragma once
// The simulated controller behind a unix stream socket: each host that connects gets a
// fresh controller with the same options and advertisers, one host at a time.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ble/sim_controller/controller_link.h"

namespace ble::sim {

class UnixControllerServer {
public:
    // Listening when constructed; throws std::system_error.
    UnixControllerServer(std::string path, SimControllerOptions options, std::vector<SimAdvertiser> advertisers);
    ~UnixControllerServer();
    UnixControllerServer(const UnixControllerServer&) = delete;
    UnixControllerServer& operator=(const UnixControllerServer&) = delete;

    const std::string& path() const { return _path; }
    int connections() const { return _connections.load(); }
    // Runs `fn` on the controller of the latest host, if one has connected.
    template <typename F>
    auto with_current(F fn) {
        std::lock_guard lock(_mu);
        return fn(_links.empty() ? nullptr : &_links.back()->controller());
    }
    // Ends the latest host's stream, as a dongle pulled out does; the next host to connect
    // gets a fresh controller.
    void disconnect_current() {
        std::lock_guard lock(_mu);
        if (!_links.empty()) _links.back()->disconnect();
    }
    // Blocks until `stop` is set (by another thread or a signal handler).
    void serve_until(const std::atomic<bool>& stop);

private:
    void run();

    std::string _path;
    SimControllerOptions _options;
    std::vector<SimAdvertiser> _advertisers;
    int _listener = -1;
    int _wake[2] = {-1, -1};
    std::atomic<int> _connections{0};
    std::mutex _mu;
    std::vector<std::unique_ptr<ControllerLink>> _links;
    std::thread _thread;
};

}  // namespace ble::sim
