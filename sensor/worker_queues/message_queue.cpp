#include "sensor/worker_queues/message_queue.h"

#include <algorithm>

#include <nlohmann/json.hpp>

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
}  // namespace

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

}  // namespace sensor
