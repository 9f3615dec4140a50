#pragma once
// Runs a simulated controller on one end of a byte stream, on a thread of its own:
// reads the host's commands, writes the controller's events, and advertises every
// ADVERTISING_INTERVAL while scanning (the first round right when scanning starts).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "ble/sim_controller/sim_controller.h"

namespace ble::sim {

#if defined(_WIN32)
using HostStream = std::uintptr_t;  // a connected SOCKET
#else
using HostStream = int;  // a descriptor
#endif

class ControllerLink {
public:
    static constexpr std::chrono::milliseconds ADVERTISING_INTERVAL{100};

    // Takes ownership of `fd`. The controller's output goes to it. `on_host_gone` runs on the
    // link's thread once the host has closed its end.
    ControllerLink(HostStream fd, SimControllerOptions options, std::function<void()> on_host_gone = nullptr);
    ~ControllerLink();  // stops the thread and closes the descriptor
    ControllerLink(const ControllerLink&) = delete;
    ControllerLink& operator=(const ControllerLink&) = delete;

    SimController& controller() { return *_controller; }
    // Closes the controller's end now: the host sees its stream end.
    void disconnect();
    // True once the host has closed its end.
    bool host_gone() const { return _host_gone.load(); }

private:
    void run();
    void write_all(const std::vector<uint8_t>& bytes);

    HostStream _fd;
    std::function<void()> _on_host_gone;
    HostStream _wake[2] = {HostStream(-1), HostStream(-1)};
    std::unique_ptr<SimController> _controller;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _host_gone{false};
    std::thread _thread;
};

// A controller on one end of a new socketpair (on Windows a pair of loopback TCP sockets);
// the other end (for the host) is returned.
std::pair<std::unique_ptr<ControllerLink>, HostStream> controller_on_socketpair(SimControllerOptions options = {});

// The advertisers of a named simulated-sensor scenario ("headband", "mixed", ...).
std::vector<SimAdvertiser> scenario_advertisers(std::string_view scenario);

}  // namespace ble::sim
