#pragma once
// What became of a blocking request: its answer, and whether its command reached the
// worker's command queue at all.
#include <nlohmann/json.hpp>

#include "sensor/channel/worker_queues/message_queue.h"

namespace sensor {

enum class RequestDelivery {
    undecided,  // the put had not ended when the caller stopped waiting (or it failed)
    queued,
    not_sent,   // certainly never queued: not started, stopping, or the queue stayed full or closed
};

// An empty answer with `not_sent` means the worker never saw the command; one with
// `worker_ended` that the worker process ended (killed, crashed) before it answered, so it
// carries nothing out any more; any other empty answer leaves open whether the worker
// still carries it out.
struct SyncRequestOutcome {
    QueueMessage answer;
    RequestDelivery delivery = RequestDelivery::undecided;
    bool worker_ended = false;
    bool not_sent() const { return delivery == RequestDelivery::not_sent; }
};

}  // namespace sensor
