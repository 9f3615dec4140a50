/*
 * Fills the worker's connection entries with closures that share one ConnectionCore, so
 * connecting, cleaning up, listing devices and dropping a link work on the same device table. It
 * also gives the core a step that sets up capture recording on a client, unless one is already
 * there. Each closure holds the core by shared pointer, so the core lives at least as long as the
 * handlers do.
 */
#include "sensor/capture/capture_recording/capture_recording.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/worker/worker_connection/connection_core.h"

namespace sensor {

void install_connection_handlers(WorkerHandlers& handlers, std::shared_ptr<ConnectionCore> core) {
    if (!core->prepare_client)
        core->prepare_client = [](RadioWorker& worker, vorlix::Vorlix& client) {
            auto options = capture_recording::recording_defaults();
            // A capture that fails is the application's to know, after its setParam said "OK".
            options.on_failure = [&worker](const std::string& mac, const std::string& message) {
                // Runs later, through a plain reference to the worker, so the worker must outlive
                // this callback.
                worker.publish("error", QueueMessage{{"device_mac", mac}, {"message", message}});
            };
            capture_recording::install_capture_recording(client, std::move(options));
        };
    handlers.main_loop["connect"] = [core](RadioWorker& worker, QueueMessage cmd) {
        return do_connect(core, worker, std::move(cmd));
    };
    handlers.cleanup_device = [core](RadioWorker& worker, std::string mac, bool disconnect_client) {
        return cleanup_device(core, worker, std::move(mac), disconnect_client);
    };
    handlers.connected_devices = [core](RadioWorker&) { return core->devices().connected_macs(); };
    handlers.force_link_drop = [core](RadioWorker&, const std::string& mac) -> std::function<void()> {
        auto entry = core->devices().get(mac);
        // An empty function tells the caller there is nothing to drop. The link is checked now,
        // not again when the returned function runs.
        if (!entry || !entry->data_ctx || !entry->client) return {};
        ble::GattClient* link = entry->client->client();
        if (!link || !link->is_connected()) return {};
        return [ctx = entry->data_ctx] { ctx->post_half_dead_disconnect("recovery stuck after reconnect"); };
    };
}

}  // namespace sensor
