#pragma once
// `kelvana replay FILE...`: plays captures back through the kit's worker, one file alone
// or several on one clock, with a progress line while they play and what each device
// delivered at the end. Uses only the kit's public API.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kelvana {

struct ReplayCommandOptions {
    std::vector<std::string> captures;
    bool full_speed = false;
    std::optional<double> timeout;  // seconds; the kit's default when absent
    bool lsl = false;               // the replayed devices on LSL, as stand-in sensors
};

CLI::App* add_replay_command(CLI::App& app, ReplayCommandOptions& options);
int run_replay(const ReplayCommandOptions& options);

// The progress of a replay: redrawn in place on a terminal, one line per update otherwise.
class ReplayProgressLine {
public:
    ReplayProgressLine(std::FILE* out, bool terminal) : _out(out), _terminal(terminal) {}
    // `duration` 0 when unknown or when the replay runs at full speed.
    void update(double elapsed, double duration, std::uint64_t batches);
    // Ends the redrawn line (terminal only).
    void finish();

private:
    std::FILE* _out;
    bool _terminal;
    bool _drawn = false;
};

}  // namespace kelvana
