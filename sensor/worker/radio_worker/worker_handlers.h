#pragma once
// The seam through which the subsystems that live in the worker (connection lifecycle,
// streaming, scanning, replay, dongle pool) plug into the worker core. Each subsystem
// provides an install function that fills its entries, e.g.
//     void install_streaming_handlers(WorkerHandlers& table);
// and the worker executable calls every install function before it starts the worker.
// An entry that nobody has filled is answered by the worker core itself with the text
// the protocol gives for a device or feature that is not there.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "sensor/channel/worker_queues/message_queue.h"

namespace sensor {

class RadioWorker;

// A command handler takes the whole command and publishes its own "command_result".
// The worker may drop the std::function before the coroutine ends, so a handler must not be
// a capturing coroutine lambda: give it a plain coroutine that takes its values by value.
using CommandHandler = std::function<asio::awaitable<void>(RadioWorker&, QueueMessage cmd)>;
// A scan handler runs one round of `period_ms` and publishes what it found.
using ScanHandler = std::function<asio::awaitable<void>(RadioWorker&, int period_ms)>;

// The backend chosen at start-up.
struct BackendChoice {
    bool user_space = false;                       // true: the USB dongle backend ("bumble")
    std::vector<std::string> transport_specs;      // its dongles, in pool order
};

// A started hot-plug monitor; never stopped by the worker, it ends with the process.
class HotplugMonitor {
public:
    virtual ~HotplugMonitor() = default;
    virtual void start() = 0;
};

struct WorkerHandlers {
    // Run in the command's task on the main event loop: "connect", "replay_bin",
    // "multi_replay_bin", "multi_start_notification", "multi_stop_notification".
    std::map<std::string, CommandHandler, std::less<>> main_loop;
    // Posted to the device's command loop and waited for: "disconnect", "init",
    // "start_notification", "stop_notification", "get_battery", "get_param", "set_param",
    // "set_pelmox_mode", "set_pelmox_app_control".
    std::map<std::string, CommandHandler, std::less<>> device_loop;
    // Posted to the scan loop and not waited for.
    ScanHandler scan_once;
    ScanHandler start_scan;

    // Cancels a pending automatic reconnect of a device; idempotent, publishes nothing.
    std::function<void(RadioWorker&, const std::string& mac)> cancel_pending_reconnect;
    // A forced disconnect of a device whose link is still up: the action that posts the drop to
    // the device client's loop (without waiting for it), or empty when there is nothing to drop
    // (no data context or client, its loop gone, the link already down). The dispatch logs the
    // drop before it runs the action.
    std::function<std::function<void()>(RadioWorker&, const std::string& mac)> force_link_drop;
    // MACs of the devices that have a device client, in connection order.
    std::function<std::vector<std::string>(RadioWorker&)> connected_devices;
    // The device's clean-up; at exit it runs on the device command loop.
    std::function<asio::awaitable<void>(RadioWorker&, std::string mac, bool disconnect_client)> cleanup_device;

    // Start-up: attaches the native BLE library's log records to the kit's logs.
    std::function<void()> patch_scan_logging;
    // Start-up: the backend choice; absent means the native backend.
    std::function<BackendChoice()> choose_backend;
    // Start-up, user-space backend only: dongle spec to USB topology text.
    std::function<std::map<std::string, std::string>()> dongle_topology;
    // Main task: the hot-plug monitor, or null when none can be made.
    std::function<std::shared_ptr<HotplugMonitor>(RadioWorker&, const std::vector<std::string>& specs)>
        create_hotplug_monitor;
    // Exit, user-space backend only: closes the cached USB transports, each within the limit.
    std::function<void(std::chrono::milliseconds per_transport)> close_cached_transports;
};

}  // namespace sensor
