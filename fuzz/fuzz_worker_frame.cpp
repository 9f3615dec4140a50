// Worker channel bytes as a reader takes them: the frame header's length check, the body
// decoded, and a "signal_batch" message's batches read back into pooled batches.
#include <cstddef>
#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "sensor/frame_pool/frame_pool.h"
#include "sensor/worker_queues/batch_wire.h"
#include "sensor/worker_queues/frame_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sensor::kFrameHeaderBytes) return 0;
    const auto length = sensor::frame_body_length(std::span<const uint8_t, sensor::kFrameHeaderBytes>(data, 4),
                                                  sensor::kDefaultMaxFrameBytes);
    if (!length || *length > size - 4) return 0;
    const auto msg = sensor::decode_frame_body(std::span(data + 4, *length));
    if (!msg || !msg->is_object()) return 0;
    const auto entries = msg->find("data");
    if (entries == msg->end()) return 0;
    static sensor::FramePool pool;
    try {
        auto batches = sensor::batches_from_wire(*entries, pool);
        for (auto& b : batches) (void)b->to_flatbuffers();
    } catch (const std::exception&) {
    }
    return 0;
}
