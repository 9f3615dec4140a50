#pragma once
// Helpers shared by the connection lifecycle's translation units.
#include <string>

#include "sensor/worker/radio_worker/command_fields.h"
#include "sensor/worker/radio_worker/radio_worker.h"
#include "kelvana/trace_log.h"

namespace sensor::connection_detail {

inline constexpr std::string_view kTag = RadioWorker::TAG;

// A key the command cannot do without.
inline std::string required_text(const QueueMessage& cmd, const char* key) {
    auto value = command_fields::text(cmd, key);
    if (!value) throw std::invalid_argument(std::string("missing ") + key);
    return *value;
}

inline void publish_state(RadioWorker& worker, const std::string& mac, std::string_view state) {
    worker.publish("state_changed", QueueMessage{{"device_mac", mac}, {"state", state}});
}

// Runs `step`; an ordinary failure is logged as "Unexpected error" for the device and the
// caller goes on.
template <typename F>
void guarded(const std::string& mac, F&& step) {
    try {
        step();
    } catch (...) {
        if (is_cancellation(std::current_exception())) throw;
        TraceLog::exception(kTag, "Unexpected error", mac);
    }
}

}  // namespace sensor::connection_detail
