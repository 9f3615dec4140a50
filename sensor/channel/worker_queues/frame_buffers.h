#pragma once
// Spare storage for encoded frames, shared by the threads that encode messages and the one that
// writes them: a frame's bytes come back once they are written, so that encoding a message
// allocates nothing once warm. Any thread.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "sensor/channel/worker_queues/message_queue.h"

namespace sensor {

class FrameBuffers {
public:
    // Spares kept at most, and the largest kept: a frame of a rare large message is let go.
    static constexpr std::size_t kMaxSpares = 512;
    static constexpr std::size_t kMaxKeptBytes = 64 * 1024;

    // An empty buffer, with the storage of a spare when there is one.
    std::vector<std::uint8_t> take();
    // Keeps the bytes of each frame as spares while there is room for them.
    void give_back(std::span<EncodedFrame> frames);
    void give_back(EncodedFrame& frame) { give_back(std::span(&frame, 1)); }
    void give_back(std::vector<std::uint8_t>&& bytes);

    std::size_t spares() const;

private:
    // Keeps `bytes` as a spare when it is worth keeping; false once there are enough spares.
    bool keep_locked(std::vector<std::uint8_t>& bytes);

    mutable std::mutex _mutex;
    std::vector<std::vector<std::uint8_t>> _spares;
};

}  // namespace sensor
