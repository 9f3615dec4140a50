#pragma once
// What a session needs of the worker proxy: three ways to send a command. The kit's
// WorkerProxy stands behind it (worker_proxy_port.h); unit tests put a fake there.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "sensor/channel/worker_queues/message_queue.h"

namespace sensor::device_session {

class SessionWorkerPort {
public:
    virtual ~SessionWorkerPort() = default;

    // Queues `cmd` without waiting and without a "cmd_id"; a full queue drops it (the
    // proxy logs that). Other failures of the put reach the caller.
    virtual void send_command(const QueueMessage& cmd) = 0;
    // The worker's whole "command_result" answer, or an empty dictionary when none came
    // within `timeout` seconds (or the proxy is not started, or its queue stayed full).
    // The proxy writes a "cmd_id" into `cmd`.
    virtual QueueMessage send_command_sync(QueueMessage& cmd, double timeout) = 0;
    // The same, awaited on the caller's loop without blocking it.
    virtual asio::awaitable<QueueMessage> send_command_async(QueueMessage& cmd, double timeout) = 0;
    // Whether a worker runs to carry commands (one sent while none runs gets no answer);
    // true where the port cannot tell.
    virtual bool running() const { return true; }
};

}  // namespace sensor::device_session
