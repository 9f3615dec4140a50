#pragma once
// `kelvana demo`: the kit on the simulated sensors, through its hub as an application
// uses it. Scans, connects to every device found, initialises each with every data kind
// it offers turned on, starts them together, prints a table each second of what arrived
// per device and data kind, records each device's capture, then stops and disconnects.
#include "tools/kelvana/command.h"

namespace CLI {
class App;
}

namespace kelvana {

inline constexpr int kDefaultDemoSeconds = 5;
inline constexpr int kDefaultScanSeconds = 10;

Command add_demo_command(CLI::App& app);

}  // namespace kelvana
