/*
 * Lets the hub drive a WorkerProxy through the HubWorkerPort interface. Each call goes straight to
 * the proxy, and the adapter keeps no state beyond its pointer to it. The hub binds its handlers
 * first and starts the worker after that.
 */
#include "sensor/app/device_hub/hub_worker_port.h"
#include "sensor/app/worker_proxy/worker_proxy.h"

namespace sensor::device_hub {
namespace {

class ProxyHubPort final : public HubWorkerPort {
public:
    explicit ProxyHubPort(std::shared_ptr<WorkerProxy> proxy) : _proxy(std::move(proxy)) {}

    void send_command(const QueueMessage& cmd) override { _proxy->send_command(cmd); }
    QueueMessage send_command_sync(QueueMessage& cmd, double timeout) override {
        return _proxy->send_command_sync(cmd, timeout);
    }
    // A plain function that hands on the proxy's awaitable; `cmd` goes by reference, so keep it
    // alive until the awaited call ends.
    asio::awaitable<QueueMessage> send_command_async(QueueMessage& cmd, double timeout) override {
        return _proxy->send_command_async(cmd, timeout);
    }
    SyncRequestOutcome send_command_sync_checked(QueueMessage& cmd, double timeout) override {
        return _proxy->send_command_sync_checked(cmd, timeout);
    }
    // An empty on_device_data is passed on as well: data messages then come through
    // on_device_message.
    void bind(HubHandlers h) override {
        _proxy->set_on_scan_once_result(std::move(h.on_scan_once_result));
        _proxy->set_on_scan_result(std::move(h.on_scan_result));
        _proxy->set_on_device_message(std::move(h.on_device_message));
        _proxy->set_on_backend_info(std::move(h.on_backend_info));
        _proxy->set_on_device_data(std::move(h.on_device_data));
        _proxy->set_on_worker_lost(std::move(h.on_worker_lost));
    }
    bool running() const override { return _proxy->started(); }
    void start() override { _proxy->start(); }
    void stop() override { _proxy->stop(); }
    void scan_once(int period) override { _proxy->scan_once(period); }
    void start_scan(int period) override { _proxy->start_scan(period); }
    void stop_scan() override { _proxy->stop_scan(); }

private:
    std::shared_ptr<WorkerProxy> _proxy;
};

}  // namespace

// The port shares ownership, so the proxy lives at least as long as the port.
std::shared_ptr<HubWorkerPort> make_proxy_port(std::shared_ptr<WorkerProxy> proxy) {
    return std::make_shared<ProxyHubPort>(std::move(proxy));
}

}  // namespace sensor::device_hub
