#pragma once
// A device's "signal_batch" messages held back while an aligned start judges its attempts:
// those of an attempt it gives up, the tail its stop between attempts hands on included, are
// dropped; those of the attempt that stands are published, ahead of everything later. So
// nothing of a given-up attempt reaches the application, as nothing of it reaches a capture.
//
// The device's data loop offers every message it makes (`take`); the aligned start holds,
// drops and lets go on the worker's main loop. One lock orders the two: a message made after
// `keep` goes out behind the ones held.
#include <mutex>
#include <vector>

#include "sensor/channel/worker_queues/message_queue.h"

namespace sensor {

class RadioWorker;

class PublishHold {
public:
    explicit PublishHold(RadioWorker& worker) : _worker(worker) {}
    PublishHold(const PublishHold&) = delete;
    PublishHold& operator=(const PublishHold&) = delete;

    // From now on messages are held.
    void hold();
    // Moves `frame` in and returns true while holding; false (the frame untouched) otherwise.
    bool take(EncodedFrame& frame);
    // Drops what is held and goes on holding (an attempt given up).
    void discard();
    // Publishes what is held, in order, and holds no more (the attempt stands).
    void keep();
    // Drops what is held and holds no more (no attempt stood).
    void drop();
    bool holding() const;

private:
    RadioWorker& _worker;
    mutable std::mutex _mutex;
    bool _holding = false;
    std::vector<EncodedFrame> _held;
};

}  // namespace sensor
