/*
 * Connects the tool's --lsl option to the kit's LSL publisher: it declares the flag, turns the
 * command away when LSL is unavailable, and publishes one session, reporting the outcome on
 * stdout.
 */
#include "tools/kelvana/lsl_output.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <cstdio>

#include "tools/kelvana/command.h"
#include "tools/kelvana/printable.h"

namespace kelvana {

void add_lsl_flag(CLI::App& command, bool& lsl) {
    // CLI11 writes to `lsl` while parsing, so the variable must outlive that.
    command.add_flag("--lsl", lsl,
                     "publish each device's data on the Lab Streaming Layer: a stream per data kind (\"<device> EEG\", "
                     "...) and one of events (\"<device> Markers\"); needs liblsl (docs/lsl.md)");
}

// An empty result means carry on; otherwise it is the exit code to end with.
std::optional<int> refuse_unusable_lsl(const std::string& command, bool lsl) {
    if (!lsl) return std::nullopt;
    const std::string reason = sensor::LslPublisher::unavailableReason();
    if (reason.empty()) return std::nullopt;
    fmt::print(stderr, "kelvana {}: --lsl: {}\n", command, reason);
    return kExitUsage;
}

std::shared_ptr<sensor::LslPublisher> publish_on_lsl(const sensor::DeviceSessionPtr& session, const std::string& label,
                                                     const std::vector<std::string>& replayed_files) {
    std::string error;
    sensor::LslOptions options;
    // Any replayed file marks the session as a replay; a live one passes none.
    options.restampFromFirstSample = !replayed_files.empty();
    if (!replayed_files.empty()) {
        options.replayedCapture = replayed_files.front();
        // The first file is the capture, the rest its continuations; one file alone leaves these
        // empty.
        options.replayedContinuations.assign(replayed_files.begin() + 1, replayed_files.end());
    }
    // A null publisher is reported and returned, leaving the caller to decide whether to go on.
    auto publisher = sensor::LslPublisher::publish(session, options, &error);
    if (publisher)
        fmt::print("  {}: on LSL (source ids {}/...)\n", label, printable(session->BLEDevice().Address));
    else
        fmt::print("  {}: not on LSL: {}\n", label, error);
    std::fflush(stdout);
    return publisher;
}

}  // namespace kelvana
