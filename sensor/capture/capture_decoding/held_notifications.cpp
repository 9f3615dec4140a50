/*
 * Keeps a byte budget over a list of waiting notifications: hold() charges each one's size plus a
 * fixed overhead, and take() empties the list and the budget together.
 */
#include "sensor/capture/capture_decoding/held_notifications.h"

#include <utility>

namespace sensor::capture_decoding {

bool HeldNotifications::hold(std::uint64_t ts_ms, std::vector<std::uint8_t> bytes) {
    const std::size_t cost = bytes.size() + kOverheadBytes;
    // Compared with the room left, which cannot wrap because _bytes never passes kMaxBytes. With
    // 104 bytes left, a 40-byte notification (40 + 64) just fits and a 41-byte one is refused.
    if (cost > kMaxBytes - _bytes) return false;
    _bytes += cost;
    _held.push_back({ts_ms, std::move(bytes)});
    return true;
}

std::vector<HeldNotifications::Notification> HeldNotifications::take() {
    _bytes = 0;
    return std::exchange(_held, {});
}

std::string dropped_before_config_text(std::uint64_t count) {
    return std::to_string(count) + " notification" + (count == 1 ? "" : "s") +
           " recorded before the capture's configuration " + (count == 1 ? "was" : "were") +
           " not decoded: no more than " +
           std::to_string(HeldNotifications::kMaxBytes >> 20) + " MiB of them wait for it";
}

std::string unsettled_anchors_text(std::uint64_t count) {
    return std::to_string(count) + " stream" + (count == 1 ? "" : "s") +
           " began with arrivals that never kept the stream's pace within what the decoder holds for its time "
           "base (a stall's backlog past the hold, arrivals that kept pausing, or the host's clock stepped back): " +
           (count == 1 ? "its" : "their") + " sample times may be late, alike in every output";
}

}  // namespace sensor::capture_decoding
