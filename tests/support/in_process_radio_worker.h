#pragma once
// The kit's RadioWorker as the body of an in-process worker, for running the whole worker
// side without a second process, for tests. It shares this process's logging: it applies
// the log settings it is given and stops logging when it ends, as the worker process does.
#include "sensor/worker/radio_worker/radio_worker.h"
#include "sensor/app/worker_proxy/in_process_worker.h"

namespace sensor {

// The forced terminate asks the worker to leave its main loop (as its exit flag does).
InProcessWorkerLauncher::Body radio_worker_body(RadioWorkerOptions options = {});

}  // namespace sensor
