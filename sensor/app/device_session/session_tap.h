#pragma once
// A tap: something of the kit's own that the session feeds from its data thread, beside the
// application's callbacks (the pull buffer, LSL outlets). A tap sees what the application's callbacks
// see, in the same order and on the same thread, whether or not the application registered
// them: every delivered batch list, every state and every change of the transfer flag. It
// runs before the application's callback, so it sees the batches as delivered; it must not
// block, must not keep the list's batches, and must not throw.
#include <memory>
#include <vector>

#include "kelvana/device_enums.h"
#include "kelvana/signal_batch.h"

namespace sensor::device_session {

class SessionTap {
public:
    virtual ~SessionTap() = default;
    virtual void on_batches(const std::vector<SignalBatchPtr>& batches) noexcept = 0;
    virtual void on_state(DeviceStateEx state) noexcept = 0;
    virtual void on_transfer(bool transferring) noexcept = 0;
};

using SessionTaps = std::vector<std::shared_ptr<SessionTap>>;

}  // namespace sensor::device_session
