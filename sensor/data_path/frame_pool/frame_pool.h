#pragma once
// Object pool of one data context: idle batches, idle sample storage and idle
// output byte buffers, handed out oldest first and taken back up to a cap each, so
// that building, serialising and reading back batches does not allocate once the
// pool is stocked. Single-threaded: one data context's decoding thread uses it.
//
// Samples are plain values, so what the pool recycles for them is storage: the
// channel vectors that held them. Its sample cap counts the samples that idle
// storage can hold (vector capacity), the storage built up front included; that
// stock is made of pieces of `kStorageChunkSamples`, about one channel's cut.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sensor/base/common_tools/fifo_ring.h"
#include "kelvana/signal_batch.h"

namespace sensor {

class FramePool {
public:
    static constexpr int kStorageChunkSamples = 64;

    // Defaults of the class; a data context builds (32, 1024, 32, 8192).
    explicit FramePool(int signal_batch_slots = 32, int samples_per_slot = 256, int flatbuffer_slots = 32,
                       int flatbuffer_size = 4096);
    // One owner per pool: a copy would hand the same idle batches out twice.
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // A batch in its constructed state: the oldest idle one, reset, or a new one.
    SignalBatchPtr acquire_signal_batch();
    // Takes back a batch that nobody uses any more, harvesting its channel storage
    // (in channel order, while it fits under the sample cap), then resets it and
    // keeps it while fewer than `signal_batch_slots` batches are idle. Null is ignored.
    void release_signal_batch(SignalBatchPtr batch);

    // A sample in its constructed state.
    Sample acquire_sample() { return Sample{}; }
    // `count` constructed samples (none for count <= 0), in pooled storage when idle.
    std::vector<Sample> acquire_samples(int count);
    // An empty channel vector, with the oldest idle storage when there is some.
    // Inline: the batch reader calls it without linking this module.
    std::vector<Sample> acquire_channel() {
        if (_sample_pool.empty()) return {};
        std::vector<Sample> storage = _sample_pool.pop_front();
        _idle_sample_capacity -= storage.capacity();
        return storage;
    }
    // Takes back the storage of a channel vector while it fits under the sample
    // cap; when it does not fit, `samples` is left untouched.
    void release_samples(std::vector<Sample>&& samples);

    // An output buffer: the oldest idle one emptied (length 0), or a new one of
    // `flatbuffer_size` zero bytes when none is idle.
    std::vector<uint8_t> acquire_flatbuffer();
    // Keeps the buffer, emptied, while fewer than `flatbuffer_slots` are idle;
    // otherwise `buf` is left untouched.
    void release_flatbuffer(std::vector<uint8_t>&& buf);

    // What is idle right now (diagnostics and tests).
    size_t idle_signal_batches() const { return _signal_batch_pool.size(); }
    size_t idle_sample_capacity() const { return _idle_sample_capacity; }
    size_t idle_flatbuffers() const { return _flatbuffer_pool.size(); }

    const int _signal_batch_slots;
    const int _samples_per_slot;
    const int _flatbuffer_slots;
    const int _flatbuffer_size;

private:
    bool keep_storage(std::vector<Sample>& samples);
    std::vector<uint8_t> new_flatbuffer() const;

    FifoRing<SignalBatchPtr> _signal_batch_pool;
    FifoRing<std::vector<Sample>> _sample_pool;  // idle, empty, with capacity
    size_t _idle_sample_capacity = 0;
    FifoRing<std::vector<uint8_t>> _flatbuffer_pool;
};

}  // namespace sensor
