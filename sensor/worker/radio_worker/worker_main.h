#pragma once
// The body of a worker executable: reads the launch arguments, opens the inherited
// channels, lets `install` fill the subsystems' handlers, runs the worker and ends the
// process as the worker's outcome asks.
#include <functional>

#include "sensor/worker/radio_worker/radio_worker.h"

namespace sensor {

int run_worker_process(int argc, char** argv, const std::function<void(RadioWorkerOptions&)>& install);

}  // namespace sensor
