#pragma once
// `kelvana demo`: the kit on the simulated sensors. Scans, connects to every device
// found, configures and starts their streams, prints what arrives each second per
// device and data kind, records each connection's capture, then stops and disconnects.
#include <string>

namespace kelvana {

inline constexpr const char* kDefaultScenario = "headband";
inline constexpr int kDefaultDemoSeconds = 5;

struct DemoOptions {
    std::string scenario;     // empty: KELVANA_SIM_SCENARIO, or kDefaultScenario when unset
    int seconds = kDefaultDemoSeconds;
    std::string capture_dir;  // empty: a fresh temporary directory
    std::string log_dir;      // empty: no log file; else the kit's common log is written there
};

// Exit status: 0 when every device found streamed and closed cleanly; 1 when none
// could stream or a device failed on the way; 2 for an unusable option; 130 when
// SIGINT or SIGTERM cut the streaming short (the devices are still stopped and closed).
int run_demo(const DemoOptions& options);

}  // namespace kelvana
