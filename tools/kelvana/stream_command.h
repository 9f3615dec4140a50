#pragma once
// `kelvana stream MAC...`: connects to the listed devices through the kit's hub, starts
// them together and prints the per-second table until the set time or Ctrl-C, with their
// captures written to a directory when one is given.
#include "tools/kelvana/command.h"

namespace CLI {
class App;
}

namespace kelvana {

Command add_stream_command(CLI::App& app);

}  // namespace kelvana
