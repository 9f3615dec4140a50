#pragma once
// Helpers shared by the automatic reconnect's translation units.
#include <string>

#include "kelvana/trace_log.h"
#include "sensor/worker/radio_worker/radio_worker.h"

namespace sensor::reconnect_detail {

inline constexpr std::string_view kTag = RadioWorker::TAG;

// The same text on the device's log at info level and on the controller log.
inline void info_both(const std::string& mac, const std::string& device_line, const std::string& controller_line) {
    TraceLog::i(kTag, device_line, mac);
    TraceLog::controller(kTag, controller_line);
}

// A watchdog armed for one attempt, stored in the device's reconnect record.
struct AttemptWatchdog {
    explicit AttemptWatchdog(OneShotTimer::Options options, int attempt_number)
        : timer(std::move(options)), attempt(attempt_number) {}
    OneShotTimer timer;
    const int attempt;
};

}  // namespace sensor::reconnect_detail
