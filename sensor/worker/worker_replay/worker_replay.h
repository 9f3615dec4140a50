#pragma once
// Capture replay in the worker: fills the "replay_bin" and "multi_replay_bin" handlers.
// The pause and stop commands belong to the worker core; they act on the control
// records these handlers register. Replay needs no radio: a MAC without a connection
// replays through an offline data context kept in `core`'s device table for the run.
#include <memory>

#include "sensor/worker/radio_worker/worker_handlers.h"
#include "sensor/worker/worker_connection/connection_core.h"
#include "sensor/worker/worker_replay/replay_timing.h"

namespace sensor {

void install_replay_handlers(WorkerHandlers& handlers, std::shared_ptr<ConnectionCore> core,
                             ReplayTiming timing = {});

}  // namespace sensor
