#pragma once
// Helpers shared by the streaming handlers' translation units.
#include <memory>
#include <stdexcept>
#include <string>

#include <asio/awaitable.hpp>

#include "sensor/base/common_tools/future.h"
#include "sensor/worker/radio_worker/command_fields.h"
#include "sensor/worker/radio_worker/radio_worker.h"
#include "sensor/data_path/stream_decoder/device_client.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "kelvana/trace_log.h"
#include "sensor/data_path/vorlix/vorlix.h"
#include "sensor/worker/worker_streaming/streaming_core.h"

namespace sensor::streaming_detail {

inline constexpr std::string_view kTag = RadioWorker::TAG;

inline std::string device_mac_of(const QueueMessage& cmd) {
    auto mac = command_fields::text(cmd, "device_mac");
    if (!mac) throw std::invalid_argument("missing device_mac");
    return *mac;
}

inline std::shared_ptr<DeviceSessionDataCtx> data_ctx_of(StreamingCore& core, const std::string& mac) {
    auto entry = core.devices().get(mac);
    return entry ? entry->data_ctx : nullptr;
}

// The context of a connected, initialised device; otherwise answers the command with the
// parameter commands' refusal and gives null.
inline std::shared_ptr<DeviceSessionDataCtx> initialised_ctx_or_refuse(StreamingCore& core, RadioWorker& worker,
                                                                       const QueueMessage& cmd, const std::string& mac) {
    auto ctx = data_ctx_of(core, mac);
    if (!ctx) {
        worker.publish_command_result(cmd, false, "Error: Please connect first");
        return nullptr;
    }
    if (!ctx->hasInit()) {
        worker.publish_command_result(cmd, false, "Error: Not initialized");
        return nullptr;
    }
    return ctx;
}

inline std::shared_ptr<vorlix::Vorlix> client_of(StreamingCore& core, const std::string& mac) {
    auto entry = core.devices().get(mac);
    return entry ? entry->client : nullptr;
}

// The device client gives a level below zero when its request failed; that is a failed
// read here, never a level to report.
class BatteryReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline asio::awaitable<int> read_battery_level(std::shared_ptr<vorlix::Vorlix> client) {
    const int level = co_await client->get_battery_level();
    if (level < 0) throw BatteryReadError("battery level request failed");
    co_return level;
}

inline void publish_power(RadioWorker& worker, const std::string& mac, int level) {
    worker.publish("power_changed", QueueMessage{{"device_mac", mac}, {"power", level}});
}

// Rethrows a cancellation of the current exception; ordinary errors return.
inline void rethrow_cancellation() {
    if (is_cancellation(std::current_exception())) throw;
}

inline bool begins_with_error(const std::string& text) { return text.rfind("Error", 0) == 0; }

}  // namespace sensor::streaming_detail
