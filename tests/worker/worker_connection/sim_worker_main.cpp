// A worker executable for tests across the process boundary: the kit's worker with the
// connection lifecycle, over the simulated radio KELVANA_SIM_SCENARIO names, its sensors
// seeded into the scan table (the worker does not scan yet). For a stream to flow it also
// answers "start_notification" by initialising the device and starting its stream.
#include "ble/sim/scenario.h"
#include "ble/sim/sim_radio.h"
#include "sensor/worker/radio_worker/worker_main.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/worker/worker_connection/connection_core.h"

namespace {

asio::awaitable<void> init_and_start(std::shared_ptr<sensor::ConnectionCore> core, sensor::RadioWorker& worker,
                                     sensor::QueueMessage cmd) {
    const std::string mac = cmd.value("device_mac", "");
    auto entry = core->devices().get(mac);
    auto ctx = entry ? entry->data_ctx : nullptr;
    bool started = false;
    if (ctx && co_await ctx->init(25)) started = co_await ctx->start_streaming();
    worker.publish_command_result(cmd, started, started);
}

}  // namespace

int main(int argc, char** argv) {
    static const auto central = ble::sim::platform_central();
    return sensor::run_worker_process(argc, argv, [](sensor::RadioWorkerOptions& options) {
        auto core = std::make_shared<sensor::ConnectionCore>();
        core->prepare_client = [](sensor::RadioWorker&, sensor::vorlix::Vorlix&) {};
        if (auto* radio = dynamic_cast<ble::sim::SimRadio*>(central.get()))
            for (const auto& found : radio->advertisers()) core->devices().record_scanned(found.device);
        sensor::install_connection_handlers(options.handlers, core);
        options.handlers.device_loop["start_notification"] = [core](sensor::RadioWorker& worker, sensor::QueueMessage cmd) {
            return init_and_start(core, worker, std::move(cmd));
        };
    });
}
