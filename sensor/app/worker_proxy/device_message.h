#pragma once
// One worker message about a device, handed over with others taken off a channel at once.
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "sensor/channel/worker_queues/channel_message.h"

namespace sensor {

struct DeviceMessage {
    std::optional<std::string> device_mac;  // "device_mac" as sent; absent when missing or null
    // Decoded, or a "signal_batch" kept as its bytes: its batches are read from them by whoever
    // holds the frame pool.
    ChannelMessage msg;
};

// Every "signal_batch" message taken off the data channel in one wake-up, in order of
// arrival. The callee may move from them.
using DeviceDataCallback = std::function<void(std::span<DeviceMessage> run)>;


}  // namespace sensor
