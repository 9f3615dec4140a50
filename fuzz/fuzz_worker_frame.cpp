// Worker channel bytes as a reader takes them: the frame header's length check, the body
// decoded, and a "signal_batch" message's batches read back into pooled batches. A body the
// fast reader keeps as bytes must read as the full decode reads it: the same batches, or the
// same refusal (a difference traps).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "sensor/data_path/frame_pool/frame_pool.h"
#include "sensor/channel/worker_queues/batch_frame.h"
#include "sensor/channel/worker_queues/batch_wire.h"
#include "sensor/channel/worker_queues/frame_codec.h"

namespace {

// The batches' schema bytes and anchors, or the error thrown.
template <typename Read>
std::vector<std::uint8_t> outcome_of(Read read, sensor::FramePool& pool) {
    std::vector<std::uint8_t> out;
    try {
        for (auto& batch : read()) {
            const auto bytes = batch->to_flatbuffers();
            out.insert(out.end(), bytes.begin(), bytes.end());
            for (const std::uint64_t anchor : {std::uint64_t(batch->_startTimeStamp), std::uint64_t(batch->_delay),
                                               std::bit_cast<std::uint64_t>(batch->_startTimeSec)})
                for (int i = 0; i < 8; ++i) out.push_back(std::uint8_t(anchor >> (8 * i)));
            pool.release_signal_batch(std::move(batch));
        }
    } catch (const std::exception& e) {
        const std::string text = std::string(typeid(e).name()) + e.what();
        out.assign(text.begin(), text.end());
        out.push_back(0xff);  // no batch ends so
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sensor::kFrameHeaderBytes) return 0;
    const auto length = sensor::frame_body_length(std::span<const uint8_t, sensor::kFrameHeaderBytes>(data, 4),
                                                  sensor::kDefaultMaxFrameBytes);
    if (!length || *length > size - 4) return 0;
    const std::span<const uint8_t> body(data + 4, *length);
    const auto kept = sensor::recognise_batch_frame(body);
    const auto msg = sensor::decode_frame_body(body);
    if (kept && !msg) __builtin_trap();  // kept, yet the full decode refuses it
    if (!msg || !msg->is_object()) return 0;
    const auto entries = msg->find("data");
    if (entries == msg->end()) return 0;
    static sensor::FramePool pool;
    const auto full = outcome_of([&] { return sensor::batches_from_wire(*entries, pool); }, pool);
    if (kept) {
        const auto fast = outcome_of(
            [&] {
                std::vector<sensor::SignalBatchPtr> out;
                sensor::batches_from_frame(body, pool, out);
                return out;
            },
            pool);
        if (fast != full) __builtin_trap();
    }
    return 0;
}
