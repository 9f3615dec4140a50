#include "tools/kelvana/demo.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "ble/sim/scenario.h"
#include "ble/sim/sim_radio.h"
#include "sensor/common_tools/event_loop.h"
#include "sensor/trace_log/trace_log.h"
#include "tools/kelvana/demo_device.h"
#include "tools/kelvana/stream_tally.h"

namespace kelvana {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kScanSeconds = 1.0;
// Samples per channel in each delivered batch.
constexpr int kPackageCount = 25;
constexpr auto kScanLimit = std::chrono::seconds(10);

std::optional<std::string> choose_scenario(const std::string& asked) {
    std::string name = asked;
    if (name.empty()) {
        const char* env = std::getenv(ble::sim::kScenarioEnv);
        name = env && *env ? env : kDefaultScenario;
    }
    const auto names = ble::sim::scenario_names();
    if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
    return name;
}

std::string scenario_list() {
    std::string out;
    for (auto n : ble::sim::scenario_names()) out += (out.empty() ? "" : ", ") + std::string(n);
    return out;
}

// The given directory (made when missing), or a fresh private one under the system's
// temporary directory.
std::string prepare_capture_dir(const std::string& asked) {
    if (!asked.empty()) {
        fs::create_directories(asked);
        return asked;
    }
    std::string pattern = (fs::temp_directory_path() / "kelvana-demo-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw fs::filesystem_error("cannot make a capture directory", pattern, {errno, std::generic_category()});
    return pattern;
}

// The kit's default capture file name for the device, in `dir`.
std::string capture_path_for(const std::string& dir, const DemoDevice& device) {
    const std::string prefix = device.name() + "_" + sensor::TraceLog::_norm_mac(device.mac());
    return (fs::path(dir) / fs::path(sensor::TraceLog::get_default_bin_path(prefix)).filename()).string();
}

void print_rows(const std::string& heading, const std::vector<StreamTally::DeviceRows>& rows) {
    for (const auto& device : rows) fmt::print("{} {}\n", heading, format_device_rows(device));
    std::fflush(stdout);
}

}  // namespace

int run_demo(const DemoOptions& options) {
    const auto scenario = choose_scenario(options.scenario);
    if (!scenario) {
        fmt::print(stderr, "kelvana demo: unknown scenario; choose one of: {}\n", scenario_list());
        return 2;
    }
    if (options.seconds < 1) {
        fmt::print(stderr, "kelvana demo: --seconds must be at least 1\n");
        return 2;
    }
    std::string capture_dir;
    try {
        capture_dir = prepare_capture_dir(options.capture_dir);
    } catch (const std::exception& e) {
        fmt::print(stderr, "kelvana demo: {}\n", e.what());
        return 2;
    }
    fmt::print("kelvana demo: scenario {}, {} s of streaming\ncapture directory: {}\n", *scenario, options.seconds,
               capture_dir);

    ::setenv(ble::sim::kScenarioEnv, scenario->c_str(), 1);
    auto central = ble::sim::platform_central();
    // The platform paces its simulated radio in real time; make sure that pacing runs
    // (starting it again is a no-op while it does).
    if (auto radio = std::dynamic_pointer_cast<ble::sim::SimRadio>(central)) radio->clock()->start_realtime();
    auto client_loop = sensor::EventLoop::create("vorlix_event");
    auto client_thread = sensor::start_loop_thread(client_loop, "vorlix_event");
    int status = 0;
    {
        std::vector<ble::DiscoveredDevice> found;
        try {
            auto scanner = central->make_scanner();
            found = client_loop->spawn(scanner->discover(kScanSeconds)).get(kScanLimit);
        } catch (...) {
            fmt::print("scan failed: {}\n", describe_failure(std::current_exception()));
        }
        fmt::print("found {} device(s)\n", found.size());

        StreamTally tally;
        std::vector<std::unique_ptr<DemoDevice>> devices;
        for (auto& f : found) {
            const auto family = family_of(f.adv);
            if (!family) {
                fmt::print("  {}: not a kit device, skipped\n", f.device.address);
                continue;
            }
            auto device = std::make_unique<DemoDevice>(f, *family, client_loop);
            const char* step = "connect";
            try {
                device->connect(capture_path_for(capture_dir, *device),
                                [&tally](const std::string& name, const std::vector<sensor::SignalBatchPtr>& batches) {
                                    for (const auto& b : batches) tally.add(name, *b);
                                });
                step = "init";
                device->init(kPackageCount);
                step = "start";
                device->start();
            } catch (...) {
                fmt::print("  {} [{}]: {} failed: {}\n", device->name(), device->mac(), step,
                           describe_failure(std::current_exception()));
                status = 1;
                if (auto problem = device->close()) fmt::print("  {}: {}\n", device->name(), *problem);
                continue;
            }
            fmt::print("  {} [{}]: {} device connected, initialised, streaming\n", device->name(), device->mac(),
                       family->universal ? "RFSTAR" : "ZAQ");
            devices.push_back(std::move(device));
        }
        std::fflush(stdout);

        if (devices.empty()) {
            fmt::print("no device is streaming\n");
            status = 1;
        } else {
            // Devices started one after another: count from here, so every rate is
            // taken over the time it covers.
            tally.reset();
            const auto started = Clock::now();
            auto last = started;
            for (int s = 1; s <= options.seconds; ++s) {
                std::this_thread::sleep_until(started + std::chrono::seconds(s));
                const auto now = Clock::now();
                print_rows(fmt::format("[{:>3}s]", s), tally.take_interval(now - last));
                last = now;
            }
            const auto streamed = Clock::now() - started;
            for (auto& device : devices) {
                try {
                    device->stop();
                } catch (...) {
                    fmt::print("{}: stop failed: {}\n", device->name(), describe_failure(std::current_exception()));
                    status = 1;
                }
                // Read before close: our own disconnect ends the link too.
                if (device->link_lost()) {
                    fmt::print("{}: the link was lost during the demo\n", device->name());
                    status = 1;
                }
                if (auto problem = device->close()) {
                    fmt::print("{}: {}\n", device->name(), *problem);
                    status = 1;
                }
            }
            print_rows("[total]", tally.totals(streamed));
            fmt::print("stopped and disconnected {} device(s); captures:\n", devices.size());
            for (const auto& device : devices) {
                std::error_code ec;
                const auto size = fs::file_size(device->capture_path(), ec);
                if (ec) {
                    fmt::print("  {}: no capture at {}\n", device->name(), device->capture_path());
                    status = 1;
                } else {
                    fmt::print("  {}: {} ({} bytes)\n", device->name(), device->capture_path(), size);
                }
            }
        }
        devices.clear();
    }
    client_loop->stop();
    client_thread.join_for(std::chrono::seconds(3));
    return status;
}

}  // namespace kelvana
