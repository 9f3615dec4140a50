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

#include "tools/kelvana/group_stream.h"
#include "tools/kelvana/interrupt.h"
#include "tools/kelvana/scan_command.h"

namespace kelvana {

namespace {

// A device not heard within this time is still tried: it may advertise rarely. The time
// includes the worker's start, which a loaded machine stretches.
constexpr int kDefaultLookSeconds = 10;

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
};

int run_stream(const StreamOptions& options) {
    if (!options.capture_dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(options.capture_dir, ec);
        if (!std::filesystem::is_directory(options.capture_dir)) {
            fmt::print(stderr, "kelvana stream: cannot use {} for captures\n", options.capture_dir);
            return kExitUsage;
        }
    }
    InterruptGuard interrupts;
    auto& hub = sensor::DeviceHub::instance();
    // A scan first, for the names the devices advertise (sessions are keyed by the exact
    // MAC text, so the scan's own spelling of a listed address is used).
    std::vector<std::string> distinct;  // an address listed twice, in any case, counts once
    for (const auto& mac : options.macs)
        if (std::none_of(distinct.begin(), distinct.end(), [&](const std::string& d) { return same_address(d, mac); }))
            distinct.push_back(mac);
    fmt::print("looking for {} device(s)\n", distinct.size());
    std::fflush(stdout);
    const auto all_heard = [&](const std::vector<sensor::BLEDevice>& seen) {
        return std::all_of(options.macs.begin(), options.macs.end(), [&](const std::string& mac) {
            return std::any_of(seen.begin(), seen.end(), [&](const sensor::BLEDevice& d) { return same_address(d.Address, mac); });
        });
    };
    const auto seen = scan_devices(hub, {.limit = std::chrono::seconds(options.scan_seconds), .enough = all_heard, .on_new = {}});
    int status = kExitInterrupted;
    if (!interrupted()) {
        std::vector<sensor::BLEDevice> devices;
        for (const auto& mac : options.macs) {
            if (std::any_of(devices.begin(), devices.end(),
                            [&](const sensor::BLEDevice& d) { return same_address(d.Address, mac); }))
                continue;  // listed twice
            const auto match = std::find_if(seen.begin(), seen.end(),
                                            [&](const sensor::BLEDevice& d) { return same_address(d.Address, mac); });
            devices.push_back(match != seen.end() ? *match : sensor::BLEDevice("", mac, 0));
            if (match == seen.end()) fmt::print("  {}: not heard in the scan, trying anyway\n", printable(mac));
        }
        status = stream_group(hub, devices, {options.seconds, options.capture_dir});
    } else {
        fmt::print("interrupted: closing\n");
    }
    hub.terminate();
    return status;
}

}  // namespace

Command add_stream_command(CLI::App& app) {
    auto options = std::make_shared<StreamOptions>();
    auto* cmd = app.add_subcommand("stream", "connect to the listed sensors, start them together, show their data");
    cmd->add_option("MAC", options->macs, "the devices' addresses (as `kelvana scan` lists them)")->required();
    cmd->add_option("--seconds", options->seconds, "seconds of streaming (default: until Ctrl-C)")
        ->check(CLI::Range(1, kMaxSeconds));
    cmd->add_option("--scan-seconds", options->scan_seconds,
                    "longest look for the listed devices; it ends once all are heard")
        ->capture_default_str()
        ->check(CLI::Range(1, kMaxSeconds));
    cmd->add_option("--capture-dir", options->capture_dir, "write each device's capture file into this directory");
    return {cmd, [options] { return run_stream(*options); }};
}

}  // namespace kelvana
