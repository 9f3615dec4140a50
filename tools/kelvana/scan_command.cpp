#include "tools/kelvana/scan_command.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tools/kelvana/command_options.h"
#include "tools/kelvana/group_stream.h"
#include "tools/kelvana/interrupt.h"
#include "tools/kelvana/printable.h"
#include "tools/kelvana/radio_check.h"
#include "tools/kelvana/seconds_options.h"

namespace kelvana {

namespace {

using Clock = std::chrono::steady_clock;

// The kit's reason for a scan whose worker could not be started at all.
constexpr std::string_view kWorkerNotStarted = "Worker process could not be started";

struct ScanOptions {
    int seconds = 5;
    std::string log_dir;
};

// Adds a round's named devices to `devices` (newest signal strength, order first found);
// each new one goes to `on_new`.
void merge(std::vector<sensor::BLEDevice>& devices, const std::vector<sensor::BLEDevice>& round,
           const std::function<void(const sensor::BLEDevice&)>& on_new) {
    for (const auto& d : round) {
        if (d.Name.empty()) continue;
        auto known = std::find_if(devices.begin(), devices.end(),
                                  [&](const sensor::BLEDevice& k) { return k.Address == d.Address; });
        if (known != devices.end()) {
            *known = d;
            continue;
        }
        devices.push_back(d);
        if (on_new) on_new(d);
    }
}

}  // namespace

ScanOutcome scan_devices(sensor::DeviceHub& hub, const ScanWait& wait) {
    ScanOutcome outcome;
    const auto deadline = Clock::now() + wait.limit;
    // Rounds one after another, each waited for until it reports, so the round running at
    // the limit (the only one of a short scan) still says what it heard.
    do {
        const auto round_end = Clock::now() + std::chrono::milliseconds(kScanRoundMs);
        auto round = hub.asyncScan(kScanRoundMs);
        const auto heard = get_unless_interrupted(round);
        if (!heard) {
            // The hub's shut-down ends the round in flight, which the future waits for.
            hub.terminate();
            break;
        }
        const auto why = hub.lastScanError();
        // No round ran, nor will one: a failure of the command, not a scan that found nothing.
        if (why && why->starts_with(kWorkerNotStarted)) {
            hub.terminate();
            throw std::runtime_error(*why);
        }
        if (why && std::find(outcome.failures.begin(), outcome.failures.end(), *why) == outcome.failures.end())
            outcome.failures.push_back(*why);
        merge(outcome.devices, *heard, wait.on_new);
        if (wait.enough && wait.enough(outcome.devices)) break;
        // A round that failed at once (a radio that cannot scan) comes back early: the next
        // starts no sooner than a whole round later, instead of retrying in a tight loop.
        if (!sleep_until_or_interrupted(std::min(round_end, deadline))) {
            hub.terminate();
            break;
        }
    } while (Clock::now() < deadline);
    return outcome;
}

std::string scan_failure_lines(const ScanOutcome& outcome) {
    std::string out;
    for (const auto& why : outcome.failures) out += "the scan failed: " + printable(why) + "\n";
    return out;
}

namespace {

int run_scan(const ScanOptions& options) {
    if (auto refused = refuse_bad_sim_setting("scan")) return *refused;
    if (!apply_log_dir("scan", options.log_dir)) return kExitUsage;
    InterruptGuard interrupts;
    auto& hub = sensor::DeviceHub::instance();
    fmt::print("scanning for {} s (Ctrl-C ends it)\n", options.seconds);
    std::fflush(stdout);
    const auto outcome = scan_devices(hub, {std::chrono::seconds(options.seconds), {}, [](const sensor::BLEDevice& d) {
                                              fmt::print("  + {} {}\n", printable(d.Name), printable(d.Address));
                                              std::fflush(stdout);
                                          }});
    const auto& found = outcome.devices;
    const bool cut_short = interrupted();
    hub.terminate();
    if (cut_short) fmt::print("interrupted\n");
    if (found.empty()) {
        fmt::print("found no device\n{}", scan_failure_lines(outcome));
        fmt::print("{}", radio_hint(!outcome.failures.empty()));
    } else {
        fmt::print("found {} device(s), with their newest signal strength:\n", found.size());
    }
    for (const auto& d : found) fmt::print("  {:<20} {}  RSSI {} dBm\n", printable(d.Name), printable(d.Address), d.RSSI);
    // Rounds that failed among rounds that heard devices: said, though the scan found some.
    if (!found.empty()) fmt::print("{}", scan_failure_lines(outcome));
    if (cut_short) return kExitInterrupted;
    return found.empty() ? kExitFailed : kExitOk;
}

}  // namespace

Command add_scan_command(CLI::App& app) {
    auto options = std::make_shared<ScanOptions>();
    auto* cmd = app.add_subcommand("scan", "list the sensors in reach (name, address, signal strength)");
    cmd->add_option("--seconds", options->seconds, "how long to scan; the round running at the end still reports")
        ->capture_default_str()
        ->check(whole_seconds());
    add_log_dir_option(*cmd, options->log_dir);
    return {cmd, [options] { return run_scan(*options); }};
}

}  // namespace kelvana
