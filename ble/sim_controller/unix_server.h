#pragma once
// The simulated controller behind a unix stream socket: each host that connects gets a
// fresh controller with the same options and advertisers, one host at a time, and, given
// sensors, a GATT server of them on its links. A host that goes away gives its sensors back.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ble/sim_controller/controller_link.h"
#include "ble/sim_controller/sim_gatt_server.h"

namespace ble::sim {

class UnixControllerServer {
public:
    // Listening when constructed; throws std::system_error, also when something other than a
    // socket is at `path`. Each host's links to the advertised addresses of `sensors` reach
    // their GATT servers.
    UnixControllerServer(std::string path, SimControllerOptions options, std::vector<SimAdvertiser> advertisers,
                         std::vector<std::shared_ptr<SimSensor>> sensors = {});
    ~UnixControllerServer();
    UnixControllerServer(const UnixControllerServer&) = delete;
    UnixControllerServer& operator=(const UnixControllerServer&) = delete;

    const std::string& path() const { return _path; }
    int connections() const { return _connections.load(); }
    // Runs `fn` on the controller of the latest host, if one has connected.
    template <typename F>
    auto with_current(F fn) {
        std::lock_guard lock(_mu);
        return fn(_hosts.empty() ? nullptr : &_hosts.back().link->controller());
    }
    // Ends the latest host's stream, as a dongle pulled out does; the next host to connect
    // gets a fresh controller.
    void disconnect_current() {
        std::lock_guard lock(_mu);
        if (!_hosts.empty()) _hosts.back().link->disconnect();
    }
    // Blocks until `stop` is set (by another thread or a signal handler).
    void serve_until(const std::atomic<bool>& stop);
    // Test-only: runs on the server's thread as each host's link comes up, once it can answer
    // the host and before the host is set up further.
    void set_link_up_hook_for_tests(std::function<void()> hook) {
        std::lock_guard lock(_mu);
        _link_up_hook = std::move(hook);
    }

private:
    struct Host {
        std::unique_ptr<ControllerLink> link;
        std::unique_ptr<SimGattServer> gatt;  // goes first: it answers on the link's controller
    };
    void run();
    void accept_host();
    void release_gone_hosts();

    std::string _path;
    SimControllerOptions _options;
    std::vector<SimAdvertiser> _advertisers;
    std::vector<std::shared_ptr<SimSensor>> _sensors;
    int _listener = -1;
    int _wake[2] = {-1, -1};  // STOP or HOST_GONE
    std::atomic<int> _connections{0};
    std::mutex _mu;
    std::vector<Host> _hosts;  // the links stay, for with_current
    std::function<void()> _link_up_hook;  // guarded by _mu
    std::thread _thread;
};

}  // namespace ble::sim
