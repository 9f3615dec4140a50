#pragma once
// A gate that holds the stream-start or stream-stop write of several devices until all
// of them are ready, so that the writes leave together. The kit's SyncWriteGate
// implements this; the device client only waits on it right before its write.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>

namespace ble {
class GattClient;
}

namespace sensor::vorlix {

// The write a gate is armed for: a command write whose first byte is `command`, or the
// notification switch on or off.
enum class GatedWrite { Command, StartNotify, StopNotify };

class WriteGate {
public:
    virtual ~WriteGate() = default;
    // Completes, on the awaiting coroutine's executor, when the gate releases this
    // party (or gives up waiting for the others).
    virtual asio::awaitable<void> wait_release() = 0;
    // Hands the gate to `link` for its next matching write, which then waits at the gate
    // on the link's own loop (no hop between threads after the release) and runs
    // `on_release` there right before it goes. False when the link cannot hold a gate:
    // the caller then waits with wait_release before it writes.
    virtual bool arm_on(ble::GattClient& link, GatedWrite write, uint8_t command, std::function<void()> on_release) {
        return false;
    }
};

}  // namespace sensor::vorlix
