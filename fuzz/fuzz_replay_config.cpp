// A replay configuration as it crosses the worker channel (MessagePack), loaded into a
// data context, then notifications decoded with it. Input: a 2-byte little-endian length,
// that many bytes of MessagePack, then notifications (a length byte, then the bytes).
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/offline_context.h"
#include "sensor/channel/worker_queues/frame_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t length = std::min<size_t>(data[0] | (size_t{data[1]} << 8), size - 2);
    const auto config = sensor::decode_frame_body(std::span(data + 2, length));
    if (!config) return 0;
    auto& offline = kelvana_fuzz::OfflineContext::get();
    try {
        offline.load(*config);
    } catch (const std::exception&) {
        return 0;
    }
    offline.feed(kelvana_fuzz::split_notifications(std::span(data + 2 + length, size - 2 - length)));
    return 0;
}
