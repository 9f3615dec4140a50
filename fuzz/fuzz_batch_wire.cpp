// A batch's FlatBuffers bytes from the other process, read back at an aligned and at an
// odd address (as a slice of a larger message would be), and written out again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "sensor/data_path/frame_pool/frame_pool.h"
#include "kelvana/signal_batch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sensor::FramePool pool;
    std::vector<uint64_t> storage(size / 8 + 2);
    auto* aligned = reinterpret_cast<uint8_t*>(storage.data());
    for (uint8_t* at : {aligned, aligned + 1}) {
        if (size) std::memcpy(at, data, size);
        sensor::SignalBatch batch;
        try {
            sensor::SignalBatch::from_flatbuffers_pooled(std::span<const uint8_t>(at, size), batch, &pool);
            (void)batch.to_flatbuffers();
        } catch (const std::exception&) {
        }
        for (auto& list : batch._channelSamples) pool.release_samples(std::move(list));
    }
    return 0;
}
