/*
 * Holds up to kMaxSpares emptied vectors as a stack under one mutex: take() pops the latest, and
 * both give_back() overloads push through keep_locked(), which relies on its caller holding the
 * lock.
 */
#include "sensor/channel/worker_queues/frame_buffers.h"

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
    for (auto& frame : frames)
        if (!keep_locked(frame.bytes)) break;
}

void FrameBuffers::give_back(std::vector<std::uint8_t>&& bytes) {
    std::lock_guard lock(_mutex);
    keep_locked(bytes);
}

bool FrameBuffers::keep_locked(std::vector<std::uint8_t>& bytes) {
    if (_spares.size() >= kMaxSpares) return false;
    // True although nothing is kept, so that give_back() goes on to the next frame.
    if (bytes.capacity() == 0 || bytes.capacity() > kMaxKeptBytes) return true;
    // One reservation up front, so later pushes never regrow the list.
    if (_spares.capacity() == 0) _spares.reserve(kMaxSpares);
    bytes.clear();
    _spares.push_back(std::move(bytes));
    return true;
}

std::size_t FrameBuffers::spares() const {
    std::lock_guard lock(_mutex);
    return _spares.size();
}

}  // namespace sensor
