/*
 * Passes the calls of a session's worker interface straight on to a shared WorkerProxy, adding no
 * queue, lock or state of its own.
 */
#pragma once
// The kit's WorkerProxy as a session's worker port.
#include <memory>

#include "sensor/app/device_session/session_worker_port.h"
#include "sensor/app/worker_proxy/worker_proxy.h"

namespace sensor::device_session {

class WorkerProxyPort final : public SessionWorkerPort {
public:
    // The proxy must not be null: the forwarding methods use it unchecked.
    explicit WorkerProxyPort(std::shared_ptr<WorkerProxy> proxy) : _proxy(std::move(proxy)) {}

    void send_command(const QueueMessage& cmd) override { _proxy->send_command(cmd); }
    QueueMessage send_command_sync(QueueMessage& cmd, double timeout) override {
        return _proxy->send_command_sync(cmd, timeout);
    }
    // Not a coroutine itself: the proxy's own awaitable is handed to the caller.
    asio::awaitable<QueueMessage> send_command_async(QueueMessage& cmd, double timeout) override {
        return _proxy->send_command_async(cmd, timeout);
    }

    bool running() const override { return _proxy->started(); }

    const std::shared_ptr<WorkerProxy>& proxy() const { return _proxy; }

private:
    std::shared_ptr<WorkerProxy> _proxy;
};

}  // namespace sensor::device_session
