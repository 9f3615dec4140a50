#pragma once
// The data channel as the worker's publisher sees it: before any batch goes out, the capture
// records it was decoded from are handed to the system (hand_over_written_records). The
// application is then never given a sample that a kill of the worker right after would keep
// out of its capture; one hand-over serves every batch of a write. On a terminate signal the
// channel is sealed before the capture writers close (it registers its step first): a batch
// decoded after a capture closed would be given to the application but missing from the
// capture.
#include <memory>

#include "sensor/channel/worker_queues/message_queue.h"

namespace sensor {

std::shared_ptr<QueueWriter> records_first(std::shared_ptr<QueueWriter> data);

}  // namespace sensor
