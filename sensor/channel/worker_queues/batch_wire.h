#pragma once
// The entries of a "signal_batch" message's `data` list. Each batch crosses the process
// boundary as its FlatBuffers bytes (binary) plus the stream anchors the schema does not
// carry:
//   {"fb": <bytes>, "start_timestamp": <int ms>, "delay": <int ms>, "start_time_sec": <float>}
// The worker writes them with batch_to_wire; the application reads them back, into pooled
// batches when it has a pool, with batch_from_wire.
#include <memory>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kelvana/signal_batch.h"
#include "sensor/channel/worker_queues/message_queue.h"

namespace sensor {

class FramePool;

// Throws what SignalBatch::to_flatbuffers throws for a value the schema cannot hold.
QueueMessage batch_to_wire(const SignalBatch& batch);
// The list of one message, in order; null entries are refused (std::invalid_argument).
QueueMessage batches_to_wire(std::span<const SignalBatchPtr> batches);

// The frame of {"type": type, "device_mac": mac, "data": batches_to_wire(batches)}, appended to
// `out` without building that message: the same bytes as encoding it. Throws what
// batches_to_wire throws, leaving `out` as it was.
void append_batches_frame(std::vector<std::uint8_t>& out, std::string_view type, std::string_view mac,
                          std::span<const SignalBatchPtr> batches);

// Refills `into` from one entry. An entry from the other process is untrusted: a wrong
// shape throws std::invalid_argument, bytes that fail verification std::runtime_error.
SignalBatch& batch_from_wire(const QueueMessage& entry, SignalBatch& into, FramePool* pool = nullptr);

// The whole `data` list of one message read back into batches taken from `pool` (which the
// caller's thread owns), in order. All or nothing: on a malformed entry the batches taken so
// far go back to the pool and the entry's error is thrown; a `data` that is not a list is
// refused with std::invalid_argument.
std::vector<SignalBatchPtr> batches_from_wire(const QueueMessage& data, FramePool& pool);

}  // namespace sensor
