#pragma once
// A gate that holds the stream-start or stream-stop write of several devices until all
// of them are ready, so that the writes leave together. The kit's SyncWriteGate
// implements this; the device client only waits on it right before its write.
#include <asio/awaitable.hpp>

namespace sensor::vorlix {

class WriteGate {
public:
    virtual ~WriteGate() = default;
    // Completes, on the awaiting coroutine's executor, when the gate releases this
    // party (or gives up waiting for the others).
    virtual asio::awaitable<void> wait_release() = 0;
};

}  // namespace sensor::vorlix
