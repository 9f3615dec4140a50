#pragma once
// The peer's side of ATT over the simulated controller's links: each simulated sensor
// gets a GATT server (a GAP service with its name, and its device service with the command
// and data characteristics and their configuration descriptors), answers the host's ATT
// requests from its attribute table, hands writes to the sensor and sends the sensor's
// notifications back as Handle Value Notifications. Its PDUs are built here byte by byte
// from the Core Specification's formats, apart from the host's GATT client.
//
// Requests are served on a thread of the server's own (the controller calls in under its
// lock); notifications leave on the thread that produces them.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "ble/sim/sim_sensor.h"
#include "ble/sim_controller/sim_controller.h"

namespace ble::sim {

class SimGattServer {
public:
    // The attribute handles every sensor's table uses.
    static constexpr uint16_t NAME_VALUE_HANDLE = 0x0003;
    static constexpr uint16_t CMD_VALUE_HANDLE = 0x0006;
    static constexpr uint16_t CMD_CCCD_HANDLE = 0x0007;
    static constexpr uint16_t DATA_VALUE_HANDLE = 0x0009;
    static constexpr uint16_t DATA_CCCD_HANDLE = 0x000A;

    // Answers on `controller`'s links; the controller must outlive the server.
    explicit SimGattServer(SimController& controller);
    ~SimGattServer();
    SimGattServer(const SimGattServer&) = delete;
    SimGattServer& operator=(const SimGattServer&) = delete;

    // The sensor behind the advertiser of the same profile (by its on-air address).
    void add_sensor(std::shared_ptr<SimSensor> sensor);

    // Faults: requests never answered (a silent ATT peer); notifications sent in ACL
    // packets of this many data bytes.
    void set_silent(bool silent);
    void set_fragment_size(size_t bytes);
    // Sends a notification of `value` on `attribute` of every link, whether or not anyone
    // subscribed (as a misbehaving peer would).
    void notify_raw(uint16_t attribute, std::vector<uint8_t> value);

    // Notifications the sensors sent on `attribute` (the command or data value).
    uint64_t notifications_sent(uint16_t attribute) const;

    struct Shared;
    struct Peer;

private:
    void post(std::function<void()> job);
    void run();
    void on_link(uint16_t handle, const std::array<uint8_t, 6>& peer, bool up);
    void on_frame(const SimL2capFrame& frame);

    SimController& _controller;
    std::shared_ptr<Shared> _shared;
    std::map<std::array<uint8_t, 6>, std::shared_ptr<SimSensor>> _sensors;  // server thread after start
    std::map<uint16_t, std::shared_ptr<Peer>> _peers;                         // server thread only

    std::mutex _jobs_mu;
    std::condition_variable _jobs_cv;
    std::deque<std::function<void()>> _jobs;
    bool _stop = false;
    std::thread _thread;
};

}  // namespace ble::sim
