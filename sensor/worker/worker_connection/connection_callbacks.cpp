// What the device client and the link report back: the link loss and the link's
// connection-parameter updates.
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/pyfmt.h"
#include "kelvana/trace_log.h"
#include "sensor/worker/worker_connection/connection_core.h"
#include "sensor/worker/worker_connection/connection_internal.h"

namespace sensor {
namespace {
using namespace connection_detail;

// One report: the parameters valid now, the MTU when known. A report that cannot be read
// is dropped without a word; the next one is handled as usual.
void forward_link_parameters(RadioWorker& worker, const std::string& mac, const ble::GattClient& link) {
    try {
        const auto params = link.connection_parameters();
        if (!params) return;
        TraceLog::i(kTag,
                    "connection parameters updated: interval=" + py_float_repr(params->connection_interval) +
                        "ms, latency=" + std::to_string(params->peripheral_latency) +
                        ", timeout=" + std::to_string(params->supervision_timeout) + "ms",
                    mac);
        QueueMessage fields = QueueMessage::object();
        fields["ConnectionIntervalMs"] = params->connection_interval;
        fields["PeripheralLatency"] = params->peripheral_latency;
        fields["SupervisionTimeoutMs"] = params->supervision_timeout;
        int mtu = 0;
        try {
            mtu = link.mtu_size();
        } catch (...) {
        }
        if (mtu > 0) fields["MTUSize"] = mtu;
        worker.publish("device_info_update", QueueMessage{{"device_mac", mac}, {"fields", std::move(fields)}});
    } catch (...) {
    }
}
}  // namespace

vorlix::Vorlix::DisconnectCallback make_link_loss_callback(std::weak_ptr<ConnectionCore> core, RadioWorker& worker,
                                                           std::string mac, const vorlix::Vorlix* client) {
    RadioWorker* worker_ptr = &worker;
    const void* lost = client;
    return [core = std::move(core), worker_ptr, mac = std::move(mac), lost](ble::GattClient*) {
        const std::string line = "BLE link lost (disconnect callback): " + mac;
        TraceLog::w(kTag, line, mac);
        TraceLog::controller(kTag, line);
        auto loop = worker_ptr->device_command_loop(mac);
        auto live_core = core.lock();
        if (!loop || loop->is_closed() || !live_core) return;
        try {
            loop->spawn(cleanup_device(live_core, *worker_ptr, mac, false, lost));
        } catch (...) {
            TraceLog::exception(kTag, "Unexpected error", mac);
        }
    };
}

void attach_link_param_listener(RadioWorker& worker, const std::string& mac,
                                const std::shared_ptr<vorlix::Vorlix>& client) {
    ble::GattClient* link = client ? client->client() : nullptr;
    if (!link) return;
    // The listener lives in the link and is called by it; the device client is held
    // weakly so a report racing the client's end finds nothing to read.
    std::weak_ptr<vorlix::Vorlix> weak = client;
    RadioWorker* worker_ptr = &worker;
    link->subscribe_connection_parameter_updates([weak, worker_ptr, mac] {
        auto held = weak.lock();
        if (!held || !held->client()) return;
        forward_link_parameters(*worker_ptr, mac, *held->client());
    });
}

}  // namespace sensor
