#pragma once
// A "signal_batch" message kept as its MessagePack body instead of being decoded into a tree.
// The application's result loop reads only what routing needs (the type and "device_mac");
// the session's data thread reads the batches straight from the bytes. Only a body of exactly
// the shape append_batches_frame writes is kept so:
//   {"type": "signal_batch", "device_mac": <str>,
//    "data": [{"fb": <bin>, "start_timestamp": <int>, "delay": <int>, "start_time_sec": <number>}, ...]}
// keys in that order, nothing else, nothing after it. Any other body is decoded as before, so
// that what a message of any other shape does (and every error it raises) stays as it was.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kelvana/signal_batch.h"

namespace sensor {

class FramePool;
class FrameBuffers;

// Where the parts routing needs sit in a body of the kept shape.
struct BatchFrameLayout {
    std::uint32_t mac_offset = 0;
    std::uint32_t mac_size = 0;
};

// The layout of `body` when it is of the kept shape, checked whole (every entry, every length,
// no trailing bytes); nothing otherwise. Reads no batch.
std::optional<BatchFrameLayout> recognise_batch_frame(std::span<const std::uint8_t> body);

// The batches of a body of the kept shape, each read into a batch taken from `pool` (which the
// caller's thread owns) and appended to `out`, in order. All or nothing, as batches_from_wire:
// on a failure the batches taken so far go back to the pool, `out` is as it was, and the error
// is thrown (std::invalid_argument for a body not of the shape, std::runtime_error for bytes
// that fail verification).
void batches_from_frame(std::span<const std::uint8_t> body, FramePool& pool, std::vector<SignalBatchPtr>& out);

// A kept body in storage lent by a FrameBuffers, which gets the storage back when the frame goes
// (on whichever thread that is). A copy copies the bytes, into storage from the same place.
class BatchFrame {
public:
    BatchFrame() = default;
    // Copies `body` (recognised with `layout`) into storage taken from `storage`.
    BatchFrame(std::span<const std::uint8_t> body, BatchFrameLayout layout, std::shared_ptr<FrameBuffers> storage);
    BatchFrame(const BatchFrame& other) : BatchFrame(other._body, other._layout, other._storage) {}
    BatchFrame(BatchFrame&& other) noexcept = default;
    BatchFrame& operator=(const BatchFrame& other) { return *this = BatchFrame(other); }
    BatchFrame& operator=(BatchFrame&& other) noexcept;
    ~BatchFrame();

    explicit operator bool() const { return !_body.empty(); }
    std::span<const std::uint8_t> body() const { return _body; }
    std::string_view device_mac() const {
        return {reinterpret_cast<const char*>(_body.data()) + _layout.mac_offset, _layout.mac_size};
    }

private:
    void give_back();

    std::vector<std::uint8_t> _body;
    BatchFrameLayout _layout;
    std::shared_ptr<FrameBuffers> _storage;
};

}  // namespace sensor
