// Worker messages as the application process handles them: the proxy's routing, the hub's
// handlers (scan answers, backend information, device messages, data runs) and, for the
// sessions of two registered devices, their state, battery, errors, device information and
// data batches. The sessions stream (their data callback set, the transfer flag on), so the
// batches are read back on their data threads. Input: fuzz/session_message_input.h.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fuzz/session_message_input.h"
#include "kelvana/device_hub.h"
#include "sensor/app/device_hub/hub_core.h"
#include "sensor/app/device_hub/hub_worker_port.h"
#include "sensor/app/device_session/session_factory.h"
#include "sensor/app/worker_proxy/proxy_core.h"
#include "sensor/channel/worker_queues/frame_buffers.h"
#include "sensor/channel/worker_queues/frame_codec.h"

namespace {

using namespace sensor;

// A worker that never answers: every request fails at once, so a message that makes a
// session send a command (a recovery on Ready) costs nothing.
class SilentPort final : public device_hub::HubWorkerPort {
public:
    explicit SilentPort(std::shared_ptr<proxy_detail::ProxyCore> proxy) : _proxy(std::move(proxy)) {}
    void send_command(const QueueMessage&) override {}
    QueueMessage send_command_sync(QueueMessage&, double) override { return QueueMessage::object(); }
    asio::awaitable<QueueMessage> send_command_async(QueueMessage&, double) override { co_return QueueMessage::object(); }
    SyncRequestOutcome send_command_sync_checked(QueueMessage&, double) override {
        return {QueueMessage::object(), RequestDelivery::not_sent};
    }
    // The hub's handlers go into the proxy's slots, where its routing finds them.
    void bind(device_hub::HubHandlers h) override {
        _proxy->on_scan_once_result.set(std::move(h.on_scan_once_result));
        _proxy->on_scan_result.set(std::move(h.on_scan_result));
        _proxy->on_device_message.set(std::move(h.on_device_message));
        _proxy->on_backend_info.set(std::move(h.on_backend_info));
        _proxy->on_device_data.set(std::move(h.on_device_data));
        _proxy->on_worker_lost.set(std::move(h.on_worker_lost));
    }
    void start() override {}
    void stop() override {}
    void scan_once(int) override {}
    void start_scan(int) override {}
    void stop_scan() override {}

private:
    std::shared_ptr<proxy_detail::ProxyCore> _proxy;
};

struct Rig {
    Rig() {
        device_hub::HubOptions options;
        options.port = std::make_shared<SilentPort>(proxy);
        options.shutdown.mark_kit_terminated = [] {};
        options.shutdown.kit_terminated = [] { return false; };
        options.shutdown.stop_shared_loop = [] {};
        options.shutdown.stop_logs = [] {};
        hub = device_hub::HubAccess::create(std::move(options));
        device_hub::HubAccess::core(*hub)._ensure_worker_proxy();
        for (const char* mac : session_fuzz::kMacs) {
            auto session = hub->requireSensor(BLEDevice("", mac, 0));
            session->setOnDataCallback([](DeviceSession&, const std::vector<SignalBatchPtr>& batches) {
                for (const auto& batch : batches) (void)batch->getSignalKind();
            });
        }
    }
    std::shared_ptr<proxy_detail::ProxyCore> proxy = std::make_shared<proxy_detail::ProxyCore>(WorkerProxy::Options{});
    std::unique_ptr<DeviceHub> hub;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    // Every input starts with both sessions streaming.
    for (const char* mac : session_fuzz::kMacs)
        if (auto session = rig.hub->getSensor(mac))
            device_session::SessionAccess::core(*session)._set_data_transfering(true);
    // The data channel's messages as its reader takes them: batch messages kept as bytes.
    static const auto storage = std::make_shared<FrameBuffers>();
    std::vector<ChannelMessage> data_run;
    for (const auto& record : session_fuzz::split({data, size})) {
        auto msg = take_channel_message(record.body, record.data_channel ? storage : nullptr);
        if (!msg) continue;
        if (record.data_channel) {
            data_run.push_back(std::move(*msg));
            continue;
        }
        rig.proxy->route_data(data_run);
        data_run.clear();
        rig.proxy->route(msg->json);
    }
    rig.proxy->route_data(data_run);
    return 0;
}
