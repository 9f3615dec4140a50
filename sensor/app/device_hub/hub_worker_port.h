#pragma once
// What the hub needs of the worker proxy: what a session needs (it hands the same port to
// every session it creates), plus starting and stopping the worker, the scan commands and
// the message handlers. The kit's WorkerProxy stands behind it; unit tests fake it.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sensor/app/device_session/session_worker_port.h"
#include "sensor/app/worker_proxy/device_message.h"
#include "sensor/app/worker_proxy/request_outcome.h"

namespace sensor {
class WorkerProxy;
}

namespace sensor::device_hub {

struct HubHandlers {
    std::function<void(const QueueMessage&)> on_scan_once_result;
    std::function<void(const QueueMessage&)> on_scan_result;
    std::function<void(const std::optional<std::string>& device_mac, const QueueMessage&)> on_device_message;
    std::function<void(const QueueMessage&)> on_backend_info;
    // Data messages a run at a time (see WorkerProxy::set_on_device_data); when empty they
    // come one by one through on_device_message.
    DeviceDataCallback on_device_data;
    // The worker ended without being stopped; `how` is its exit status or signal.
    std::function<void(const std::string& how)> on_worker_lost;
};

class HubWorkerPort : public device_session::SessionWorkerPort {
public:
    // Binds the handlers; called before `start` so no early message is lost.
    virtual void bind(HubHandlers handlers) = 0;
    // send_command_sync that also says whether the command reached the worker's queue.
    virtual SyncRequestOutcome send_command_sync_checked(QueueMessage& cmd, double timeout) = 0;
    // Starts the worker; does nothing when started. Errors reach the caller.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void scan_once(int period) = 0;
    virtual void start_scan(int period) = 0;
    virtual void stop_scan() = 0;
};

std::shared_ptr<HubWorkerPort> make_proxy_port(std::shared_ptr<WorkerProxy> proxy);

}  // namespace sensor::device_hub
