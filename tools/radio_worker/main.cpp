// kelvana_worker: the worker process. Started by the application with its three channel
// descriptors and log settings on the command line (see worker_process.h).
#include "sensor/worker/radio_worker/worker_main.h"
#include "ble/platform/platform_radio.h"
#include "sensor/worker/worker_connection/connection_core.h"
#include "sensor/worker/worker_dongles/worker_dongles.h"
#include "sensor/worker/worker_reconnect/auto_reconnect.h"
#include "sensor/worker/worker_replay/worker_replay.h"
#include "sensor/worker/worker_scanning/scan_core.h"
#include "sensor/worker/worker_streaming/streaming_core.h"
#ifdef _WIN32
#include "sensor/base/link_tuning/link_tuning.h"
#endif

int main(int argc, char** argv) {
    return sensor::run_worker_process(argc, argv, [](sensor::RadioWorkerOptions& options) {
#ifdef _WIN32
        // Every native link of this process asks for throughput-optimised parameters.
        sensor::link_tuning::apply(sensor::link_tuning::windows_platform());
#endif
        // One connection core serves every subsystem that works on connected devices; the
        // dongle seam lends USB dongles to its connections and to scan rounds.
        auto dongles = sensor::WorkerDongles::create();
        auto connections = std::make_shared<sensor::ConnectionCore>(sensor::ConnectionTiming{}, dongles);
        sensor::install_connection_handlers(options.handlers, connections);
        sensor::install_reconnect_handlers(options.handlers, connections);
        const auto radio = ble::platform_radio();
        auto scanning = std::make_shared<sensor::ScanCore>(radio.central, connections, dongles->scan_dongles());
        sensor::install_scanning_handlers(options.handlers, scanning);
        dongles->attach(connections, scanning);
        sensor::install_dongle_handlers(options.handlers, dongles);
        // A missing native radio matters only when no USB dongle serves instead.
        options.handlers.choose_backend = [choose = options.handlers.choose_backend, radio] {
            const auto choice = choose();
            if (!choice.user_space) ble::warn_if_no_radio(radio);
            return choice;
        };
        sensor::install_streaming_handlers(options.handlers, std::make_shared<sensor::StreamingCore>(connections));
        sensor::install_replay_handlers(options.handlers, connections);
    });
}
