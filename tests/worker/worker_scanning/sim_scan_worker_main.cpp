// A worker executable for tests across the process boundary: the kit's worker with the
// connection lifecycle and scanning, over the simulated radio KELVANA_SIM_SCENARIO names.
#include "ble/sim/scenario.h"
#include "sensor/worker/radio_worker/worker_main.h"
#include "sensor/worker/worker_connection/connection_core.h"
#include "sensor/worker/worker_scanning/scan_core.h"

int main(int argc, char** argv) {
    return sensor::run_worker_process(argc, argv, [](sensor::RadioWorkerOptions& options) {
        auto connections = std::make_shared<sensor::ConnectionCore>();
        connections->prepare_client = [](sensor::RadioWorker&, sensor::vorlix::Vorlix&) {};  // no capture files
        sensor::install_connection_handlers(options.handlers, connections);
        sensor::install_scanning_handlers(options.handlers,
                                          std::make_shared<sensor::ScanCore>(ble::sim::platform_central(), connections));
    });
}
