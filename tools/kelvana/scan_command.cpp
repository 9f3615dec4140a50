#include "tools/kelvana/scan_command.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "tools/kelvana/group_stream.h"
#include "tools/kelvana/interrupt.h"

namespace kelvana {

namespace {

using Clock = std::chrono::steady_clock;

// What the hub's device-found callback reports, on the hub's own threads.
struct Sightings {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<sensor::BLEDevice> devices;
    int rounds = 0;

    void add(const std::vector<sensor::BLEDevice>& found) {
        std::lock_guard lock(mu);
        for (const auto& d : found) {
            auto known = std::find_if(devices.begin(), devices.end(),
                                      [&](const sensor::BLEDevice& k) { return k.Address == d.Address; });
            if (known == devices.end()) devices.push_back(d);
            else *known = d;
        }
        ++rounds;
        changed.notify_all();
    }
};

struct ScanOptions {
    int seconds = 5;
};

}  // namespace

std::vector<sensor::BLEDevice> scan_devices(sensor::DeviceHub& hub, const ScanWait& wait) {
    auto sightings = std::make_shared<Sightings>();
    hub.setOnDeviceFoundCallback([sightings](const std::vector<sensor::BLEDevice>& found) { sightings->add(found); });
    hub.startScan(kScanRoundMs);
    const auto deadline = Clock::now() + wait.limit;
    {
        std::unique_lock lock(sightings->mu);
        size_t shown = 0;
        while (!interrupted() && Clock::now() < deadline && !(wait.enough && wait.enough(sightings->devices))) {
            sightings->changed.wait_for(lock, std::min<Clock::duration>(kInterruptPollStep, deadline - Clock::now()));
            for (; wait.on_new && shown < sightings->devices.size(); ++shown) wait.on_new(sightings->devices[shown]);
        }
    }
    hub.stopScan();
    hub.setOnDeviceFoundCallback(nullptr);
    std::lock_guard lock(sightings->mu);
    return sightings->devices;
}

Command add_scan_command(CLI::App& app) {
    auto options = std::make_shared<ScanOptions>();
    auto* cmd = app.add_subcommand("scan", "list the sensors in reach (name, address, signal strength)");
    cmd->add_option("--seconds", options->seconds, "how long to scan")->capture_default_str()->check(CLI::Range(1, kMaxSeconds));
    return {cmd, [options] {
                InterruptGuard interrupts;
                auto& hub = sensor::DeviceHub::instance();
                fmt::print("scanning for {} s (Ctrl-C ends it)\n", options->seconds);
                std::fflush(stdout);
                const auto found = scan_devices(hub, {std::chrono::seconds(options->seconds), {}, [](const sensor::BLEDevice& d) {
                                                          fmt::print("  + {} {}\n", printable(d.Name), printable(d.Address));
                                                          std::fflush(stdout);
                                                      }});
                const bool cut_short = interrupted();
                hub.terminate();
                if (cut_short) fmt::print("interrupted\n");
                fmt::print("found {} device(s), with their newest signal strength:\n", found.size());
                for (const auto& d : found)
                    fmt::print("  {:<20} {}  RSSI {} dBm\n", printable(d.Name), printable(d.Address), d.RSSI);
                if (cut_short) return kExitInterrupted;
                return found.empty() ? kExitFailed : kExitOk;
            }};
}

}  // namespace kelvana
