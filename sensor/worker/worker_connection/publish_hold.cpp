#include "sensor/worker/worker_connection/publish_hold.h"

#include "sensor/worker/radio_worker/radio_worker.h"

namespace sensor {

void PublishHold::hold() {
    std::lock_guard lock(_mutex);
    _holding = true;
}

bool PublishHold::take(EncodedFrame& frame) {
    std::lock_guard lock(_mutex);
    if (!_holding) return false;
    _held.push_back(std::move(frame));
    return true;
}

void PublishHold::discard() {
    std::lock_guard lock(_mutex);
    _held.clear();
}

void PublishHold::keep() {
    // Handed over under the lock: the data loop, waiting in `take`, then publishes behind them.
    std::lock_guard lock(_mutex);
    _holding = false;
    if (!_held.empty()) _worker.publish_frames(_held, /*may_wait=*/false);
    _held.clear();
}

void PublishHold::drop() {
    std::lock_guard lock(_mutex);
    _holding = false;
    _held.clear();
}

bool PublishHold::holding() const {
    std::lock_guard lock(_mutex);
    return _holding;
}

}  // namespace sensor
