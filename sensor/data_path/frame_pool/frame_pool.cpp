/*
 * Recycles batches, sample vectors and byte buffers so that their allocations can be reused. The
 * constructor fills the three stocks; an acquire falls back to a new allocation when its stock is
 * empty, and a release keeps an object only while its stock has room. Batches and byte buffers are
 * limited by count, sample storage by its total idle capacity, which releasing a batch also feeds
 * through its channels.
 */
#include "sensor/data_path/frame_pool/frame_pool.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sensor {

FramePool::FramePool(int signal_batch_slots, int samples_per_slot, int flatbuffer_slots, int flatbuffer_size)
    : _signal_batch_slots(signal_batch_slots),
      _samples_per_slot(samples_per_slot),
      _flatbuffer_slots(flatbuffer_slots),
      _flatbuffer_size(flatbuffer_size) {
    for (int i = 0; i < signal_batch_slots; ++i) _signal_batch_pool.push_back(std::make_shared<SignalBatch>());
    // The stock comes in channel-sized pieces: one buffer holding the whole stock
    // would fill the cap by itself and leave every other channel's storage to churn.
    for (int left = samples_per_slot; left > 0; left -= kStorageChunkSamples) {
        // With a chunk size of 100, a samples_per_slot of 250 would reserve 100, 100 and 50.
        std::vector<Sample> storage;
        storage.reserve(static_cast<size_t>(std::min(left, kStorageChunkSamples)));
        // Adds the real capacity, since reserve may allocate more than was asked and keep_storage
        // also counts by capacity.
        _idle_sample_capacity += storage.capacity();
        _sample_pool.push_back(std::move(storage));
    }
    for (int i = 0; i < flatbuffer_slots; ++i) _flatbuffer_pool.push_back(new_flatbuffer());
}

SignalBatchPtr FramePool::acquire_signal_batch() {
    // The slot count limits how many idle batches are kept, not how many can be in use.
    if (_signal_batch_pool.empty()) return std::make_shared<SignalBatch>();
    SignalBatchPtr batch = _signal_batch_pool.pop_front();
    batch->reset();  // whatever was done to it while idle does not show
    return batch;
}

void FramePool::release_signal_batch(SignalBatchPtr batch) {
    if (!batch) return;
    // Channel storage is moved into the sample stock before the reset, so it can serve other
    // batches even when this one is not kept.
    for (auto& channel : batch->_channelSamples) keep_storage(channel);
    batch->reset();
    // The signed comparison makes a negative slot count keep nothing instead of turning into a
    // huge unsigned limit.
    if (static_cast<long long>(_signal_batch_pool.size()) < _signal_batch_slots) {
        _signal_batch_pool.push_back(std::move(batch));
    }
}

std::vector<Sample> FramePool::acquire_samples(int count) {
    if (count <= 0) return {};
    std::vector<Sample> samples = acquire_channel();
    samples.resize(static_cast<size_t>(count));
    return samples;
}

void FramePool::release_samples(std::vector<Sample>&& samples) { keep_storage(samples); }

bool FramePool::keep_storage(std::vector<Sample>& samples) {
    const size_t capacity = samples.capacity();
    if (capacity == 0 || _samples_per_slot <= 0) return false;
    // With a limit of 1000 and 900 idle, a capacity of 100 is kept and 101 is refused. A refused
    // vector is left untouched with its owner.
    if (_idle_sample_capacity + capacity > static_cast<size_t>(_samples_per_slot)) return false;
    samples.clear();
    _idle_sample_capacity += capacity;
    _sample_pool.push_back(std::move(samples));
    return true;
}

std::vector<uint8_t> FramePool::acquire_flatbuffer() {
    if (_flatbuffer_pool.empty()) return new_flatbuffer();
    std::vector<uint8_t> buf = _flatbuffer_pool.pop_front();
    buf.clear();
    return buf;
}

void FramePool::release_flatbuffer(std::vector<uint8_t>&& buf) {
    if (static_cast<long long>(_flatbuffer_pool.size()) >= _flatbuffer_slots) return;
    buf.clear();
    _flatbuffer_pool.push_back(std::move(buf));
}

std::vector<uint8_t> FramePool::new_flatbuffer() const {
    // Without this check a negative size would convert to an enormous size_t.
    if (_flatbuffer_size < 0) {
        throw std::length_error("flatbuffer_size must not be negative: " + std::to_string(_flatbuffer_size));
    }
    return std::vector<uint8_t>(static_cast<size_t>(_flatbuffer_size));
}

}  // namespace sensor
