// kelvana_worker: the worker process. Started by the application with its three channel
// descriptors and log settings on the command line (see worker_process.h).
#include "sensor/radio_worker/worker_main.h"
#include "sensor/worker_connection/connection_core.h"
#include "sensor/worker_replay/worker_replay.h"
#ifdef _WIN32
#include "sensor/link_tuning/link_tuning.h"
#endif

int main(int argc, char** argv) {
    return sensor::run_worker_process(argc, argv, [](sensor::RadioWorkerOptions& options) {
#ifdef _WIN32
        // Every native link of this process asks for throughput-optimised parameters.
        sensor::link_tuning::apply(sensor::link_tuning::windows_platform());
#endif
        // The worker subsystems install their handlers here as they land.
        auto core = std::make_shared<sensor::ConnectionCore>();
        sensor::install_connection_handlers(options.handlers, core);
        sensor::install_replay_handlers(options.handlers, core);
    });
}
