#include "tools/kelvana/stream_command.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <kelvana/device_hub.h>

#include "tools/kelvana/command_options.h"
#include "tools/kelvana/group_stream.h"
#include "tools/kelvana/interrupt.h"
#include "tools/kelvana/lsl_output.h"
#include "tools/kelvana/printable.h"
#include "tools/kelvana/radio_check.h"
#include "tools/kelvana/scan_command.h"
#include "tools/kelvana/seconds_options.h"

namespace kelvana {

namespace {

// The longest look for the listed devices; the time includes the worker's start, which a
// loaded machine stretches.
constexpr int kDefaultLookSeconds = 10;

// Six pairs of hex digits, colon-separated, as `kelvana scan` lists addresses.
bool is_mac_address(const std::string& text) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool ok = i % 3 == 2 ? text[i] == ':' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
        if (!ok) return false;
    }
    return true;
}

bool same_address(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                  std::tolower(static_cast<unsigned char>(y)); });
}

struct StreamOptions {
    std::vector<std::string> macs;
    int seconds = 0;  // 0: until Ctrl-C
    int scan_seconds = kDefaultLookSeconds;
    std::string capture_dir;
    std::string log_dir;
    bool lsl = false;
};

int run_stream(const StreamOptions& options) {
    if (auto refused = refuse_bad_sim_setting("stream")) return *refused;
    if (!options.capture_dir.empty()) {
        if (const auto problem = capture_dir_problem(options.capture_dir)) {
            fmt::print(stderr, "kelvana stream: {}\n", *problem);
            return kExitUsage;
        }
    }
    if (auto refused = refuse_unusable_lsl("stream", options.lsl)) return *refused;
    if (!apply_log_dir("stream", options.log_dir)) return kExitUsage;
    InterruptGuard interrupts;
    auto& hub = sensor::DeviceHub::instance();
    // A scan first, for the names the devices advertise (sessions are keyed by the exact
    // MAC text, so the scan's own spelling of a listed address is used).
    std::vector<std::string> distinct;  // an address listed twice, in any case, counts once
    for (const auto& mac : options.macs)
        if (std::none_of(distinct.begin(), distinct.end(), [&](const std::string& d) { return same_address(d, mac); }))
            distinct.push_back(mac);
    fmt::print("looking for {} device(s)\n", distinct.size());
    if (options.capture_dir.empty()) fmt::print("no capture files: give --capture-dir DIR to record each device\n");
    else fmt::print("capture directory: {}\n", options.capture_dir);
    std::fflush(stdout);
    const auto all_heard = [&](const std::vector<sensor::BLEDevice>& seen) {
        return std::all_of(options.macs.begin(), options.macs.end(), [&](const std::string& mac) {
            return std::any_of(seen.begin(), seen.end(), [&](const sensor::BLEDevice& d) { return same_address(d.Address, mac); });
        });
    };
    const auto outcome =
        scan_devices(hub, {.limit = std::chrono::seconds(options.scan_seconds), .enough = all_heard, .on_new = {}});
    const auto& seen = outcome.devices;
    if (interrupted()) {
        fmt::print("interrupted: closing\n");
        hub.terminate();
        return kExitInterrupted;
    }
    // A connect needs what the device advertises (its family comes with it): a device
    // not heard cannot be connected to.
    std::vector<sensor::BLEDevice> devices;
    std::vector<std::string> unheard;
    for (const auto& mac : distinct) {
        const auto match = std::find_if(seen.begin(), seen.end(),
                                        [&](const sensor::BLEDevice& d) { return same_address(d.Address, mac); });
        if (match != seen.end()) devices.push_back(*match);
        else unheard.push_back(mac);
    }
    int status = kExitFailed;
    if (unheard.empty()) {
        status = stream_group(hub, devices, {options.seconds, options.capture_dir, options.lsl});
    } else if (seen.empty() && !outcome.failures.empty()) {
        // A radio that could not scan heard nothing: whether the devices are on is not the question.
        fmt::print("nothing streamed: no device was heard\n{}{}", scan_failure_lines(outcome), radio_hint(true));
    } else {
        for (const auto& mac : unheard)
            fmt::print("  {}: not heard in {} s of scanning; is it on, in reach and not connected elsewhere? "
                       "(`kelvana scan` lists what is heard)\n",
                       printable(mac), options.scan_seconds);
        fmt::print("nothing streamed: {} of {} device(s) not heard\n{}", unheard.size(), distinct.size(),
                   scan_failure_lines(outcome));
        // With no radio at all, "in reach" is not the question.
        if (seen.empty()) fmt::print("{}", radio_hint(false));
    }
    hub.terminate();
    return status;
}

}  // namespace

Command add_stream_command(CLI::App& app) {
    auto options = std::make_shared<StreamOptions>();
    auto* cmd = app.add_subcommand("stream", "connect to the listed sensors, start them together, show their data");
    cmd->add_option("MAC", options->macs, "the devices' addresses (as `kelvana scan` lists them)")
        ->required()
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                return is_mac_address(text) ? "" : "\"" + printable(text) + "\" is not a MAC address (e.g. C0:4B:10:00:00:01)";
            },
            "MAC"));
    cmd->add_option("--seconds", options->seconds, "seconds of streaming (default: until Ctrl-C)")->check(whole_seconds());
    cmd->add_option("--scan-seconds", options->scan_seconds,
                    "longest look for the listed devices; it ends once all are heard")
        ->capture_default_str()
        ->check(whole_seconds());
    cmd->add_option("--capture-dir", options->capture_dir,
                    "write each device's capture file into this directory (default: none is written)");
    add_log_dir_option(*cmd, options->log_dir);
    add_lsl_flag(*cmd, options->lsl);
    return {cmd, [options] { return run_stream(*options); }};
}

}  // namespace kelvana
