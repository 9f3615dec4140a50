#pragma once
// One subcommand of the tool: its parser, and what runs once the command line is parsed.
#include <functional>

namespace CLI {
class App;
}

namespace kelvana {

// The tool's one exit-code scheme.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;       // the command ran and something failed (no device, a device failed)
inline constexpr int kExitUsage = 2;        // an unusable command line, option or setting; nothing ran
inline constexpr int kExitInterrupted = 130;  // Ctrl-C or SIGTERM cut the run short (it still closed cleanly)

// The longest run a `--seconds` option takes: a day.
inline constexpr int kMaxSeconds = 24 * 60 * 60;

struct Command {
    CLI::App* parser;
    std::function<int()> run;
};

}  // namespace kelvana
