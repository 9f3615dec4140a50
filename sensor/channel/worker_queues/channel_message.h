#pragma once
// A message as taken off a channel: decoded into a tree, or, for a "signal_batch" of the shape
// the worker writes, kept as its bytes (batch_frame.h) for its batches to be read straight from
// them. Exactly one of the two holds the message.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "sensor/channel/worker_queues/batch_frame.h"
#include "sensor/channel/worker_queues/message_queue.h"

namespace sensor {

struct ChannelMessage {
    ChannelMessage() = default;
    ChannelMessage(QueueMessage message) : json(std::move(message)) {}  // NOLINT: a decoded message is one
    ChannelMessage(QueueMessage::initializer_list_t init) : json(init) {}  // NOLINT: written as a tree
    ChannelMessage(BatchFrame kept) : frame(std::move(kept)) {}            // NOLINT

    // The message decoded, whichever way it is held (a kept frame decodes as it would have).
    QueueMessage decoded() const;

    QueueMessage json;  // null while `frame` holds the message
    BatchFrame frame;
};

// A frame's body as a channel's reader takes it: with `storage`, a "signal_batch" body of the
// shape batch_frame.h describes is kept as its bytes (in storage from there); anything else is
// decoded. Nothing when the body does not decode.
std::optional<ChannelMessage> take_channel_message(std::span<const std::uint8_t> body,
                                                   const std::shared_ptr<FrameBuffers>& storage);

}  // namespace sensor
