#pragma once
// The log texts of one gated round, and the round itself with them (the stop of streaming
// devices before a multi-device restart is the same round with its own texts).
#include <string>
#include <string_view>

#include "sensor/worker/worker_streaming/multi_rounds.h"

namespace sensor {

// The outcome of a device whose operation was cancelled on its own loop.
inline constexpr std::string_view kCancelledText = "Cancelled";

struct RoundTexts {
    std::string dispatched;  // debug line on dispatch; empty: none
    std::string timeout;     // error line when a device's limit passes
    std::string failed;      // exception line when a device's operation fails
};

inline RoundTexts round_texts(std::string_view name) {
    const std::string n(name);
    return {n + " dispatched to device loop: ", n + " timeout: ", n + " failed: "};
}

asio::awaitable<RoundResult> gated_round(std::shared_ptr<StreamingCore> core, std::vector<MultiTarget> targets,
                                         bool start, RoundTexts texts);

}  // namespace sensor
