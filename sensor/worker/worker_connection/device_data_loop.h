#pragma once
// The data loop of one device: runs its data context's consumer, turning each delivered
// list of batches into one "signal_batch" message and each decoder complaint into one
// "error" message, and starts the consumer again after an unexpected failure. It ends when
// the consumer returns (the context was closed). The capture replay runs it too, over an
// offline context.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

namespace sensor {

class RadioWorker;
class DeviceSessionDataCtx;
class PublishHold;

// `may_restart` is asked before each start of the consumer, together with the worker's
// exit flag; `restart_pause` is the pause after a failure. Every message is offered to
// `hold` first, when given.
asio::awaitable<void> run_data_loop(RadioWorker& worker, std::string mac, std::shared_ptr<DeviceSessionDataCtx> ctx,
                                    std::function<bool()> may_restart, std::chrono::milliseconds restart_pause,
                                    std::shared_ptr<PublishHold> hold = nullptr);

}  // namespace sensor
