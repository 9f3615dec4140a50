#include "sensor/channel/worker_queues/message_queue.h"

#include <algorithm>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "sensor/channel/worker_queues/channel_message.h"
#include "sensor/channel/worker_queues/frame_codec.h"

namespace sensor {

namespace {
// A message that cannot be placed at all throws only when it comes first; otherwise the count
// of the ones before it is the answer, and the caller meets it again on its next call.
template <typename Put>
std::size_t place_in_order(std::span<const QueueMessage> msgs, Put put_one) {
    std::size_t placed = 0;
    try {
        while (placed < msgs.size() && put_one(msgs[placed])) ++placed;
    } catch (...) {
        if (placed == 0) throw;
    }
    return placed;
}

// The messages of `frames`, in order, up to the first that is not a whole, decodable frame
// (thrown when it comes first).
std::vector<QueueMessage> decoded(std::span<const EncodedFrame> frames) {
    std::vector<QueueMessage> msgs;
    msgs.reserve(frames.size());
    for (const auto& frame : frames) {
        std::optional<QueueMessage> msg;
        if (frame_is_whole(frame.bytes))
            msg = decode_frame_body(std::span<const std::uint8_t>(frame.bytes).subspan(kFrameHeaderBytes));
        if (!msg) {
            if (msgs.empty()) throw std::invalid_argument("not a whole frame");
            break;
        }
        msgs.push_back(std::move(*msg));
    }
    return msgs;
}
}  // namespace

std::size_t QueueWriter::try_put_frames(std::span<const EncodedFrame> frames) {
    const auto msgs = decoded(frames);
    return try_put_many(msgs);
}

std::size_t QueueWriter::put_frames(std::span<const EncodedFrame> frames, std::chrono::milliseconds timeout) {
    const auto msgs = decoded(frames);
    return put_many(msgs, timeout);
}

std::size_t QueueWriter::try_put_many(std::span<const QueueMessage> msgs) {
    return place_in_order(msgs, [&](const QueueMessage& msg) { return try_put(msg); });
}

std::size_t QueueWriter::put_many(std::span<const QueueMessage> msgs, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    return place_in_order(msgs, [&](const QueueMessage& msg) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        return put(msg, std::max(left, std::chrono::milliseconds(0)));
    });
}

std::vector<QueueMessage> QueueReader::try_get_many(std::size_t max) {
    std::vector<QueueMessage> out;
    while (out.size() < max) {
        auto msg = try_get();
        if (!msg) break;
        out.push_back(std::move(*msg));
    }
    return out;
}

void QueueReader::take_many(std::vector<ChannelMessage>& into, std::size_t max) {
    for (auto& msg : try_get_many(max)) into.emplace_back(std::move(msg));
}

std::optional<ChannelMessage> take_channel_message(std::span<const std::uint8_t> body,
                                                   const std::shared_ptr<FrameBuffers>& storage) {
    if (storage) {
        if (const auto layout = recognise_batch_frame(body)) return ChannelMessage(BatchFrame(body, *layout, storage));
    }
    auto msg = decode_frame_body(body);
    if (!msg) return std::nullopt;
    return ChannelMessage(std::move(*msg));
}

QueueMessage ChannelMessage::decoded() const {
    if (!frame) return json;
    // Kept only once recognised, which a body that does not decode never is.
    return decode_frame_body(frame.body()).value_or(QueueMessage());
}

}  // namespace sensor
