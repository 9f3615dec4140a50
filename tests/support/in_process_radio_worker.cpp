/*
 * Builds a launcher body that runs a RadioWorker and turns a stop request into an exit request.
 */
#include "tests/support/in_process_radio_worker.h"

#include <stop_token>

namespace sensor {

InProcessWorkerLauncher::Body radio_worker_body(RadioWorkerOptions options) {
    return [options](const WorkerEndpoints& ends, const WorkerLogSettings& log, std::stop_token stop) {
        RadioWorker worker(ends.commands, ends.results, ends.data, log, options);
        // Declared after the worker, so it unregisters before the worker is destroyed.
        std::stop_callback forced(stop, [&worker] { worker.request_exit(); });
        return worker.run().status;
    };
}

}  // namespace sensor
