/*
 * Keeps the byte storage of used frames under one mutex so later frames can reuse it; with no
 * spare left, the taker gets an empty vector.
 */
#include "sensor/worker_queues/frame_buffers.h"

namespace sensor {

std::vector<std::uint8_t> FrameBuffers::take() {
    std::lock_guard lock(_mutex);
    if (_spares.empty()) return {};
    std::vector<std::uint8_t> bytes = std::move(_spares.back());
    _spares.pop_back();
    return bytes;
}

void FrameBuffers::give_back(std::span<EncodedFrame> frames) {
    std::lock_guard lock(_mutex);
    for (auto& frame : frames) {
        if (_spares.size() >= kMaxSpares) break;
        // Storage of zero size saves nothing, and an oversized one would hold its memory while
        // spare.
        if (frame.bytes.capacity() == 0 || frame.bytes.capacity() > kMaxKeptBytes) continue;
        if (_spares.capacity() == 0) _spares.reserve(kMaxSpares);
        frame.bytes.clear();
        _spares.push_back(std::move(frame.bytes));
    }
}

std::size_t FrameBuffers::spares() const {
    std::lock_guard lock(_mutex);
    return _spares.size();
}

}  // namespace sensor
