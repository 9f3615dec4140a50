#include "tools/kelvana/demo.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "ble/sim/scenario.h"
#include "ble/sim/sim_radio.h"
#include "sensor/common_tools/event_loop.h"
#include "kelvana/trace_log.h"
#include "tools/kelvana/demo_device.h"
#include "tools/kelvana/interrupt.h"
#include "tools/kelvana/stream_tally.h"

namespace kelvana {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kScanSeconds = 1.0;
// Samples per channel in each delivered batch.
constexpr int kPackageCount = 25;
constexpr auto kScanLimit = std::chrono::seconds(10);
constexpr auto kLoopJoinLimit = std::chrono::seconds(3);

// Names and addresses come from the radio: control characters never reach the terminal.
std::string printable(std::string text) {
    for (auto& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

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

// Captures are written as the devices close, after the whole run: find out now whether
// they can be.
void check_writable(const std::string& dir) {
    const fs::path probe = fs::path(dir) / (".kelvana-write-check-" + std::to_string(::getpid()));
    std::FILE* f = std::fopen(probe.c_str(), "wb");
    if (!f) throw fs::filesystem_error("capture directory is not writable", dir, {errno, std::generic_category()});
    std::fclose(f);
    std::error_code ignored;
    fs::remove(probe, ignored);
}

// The given directory (made when missing), or a fresh private one under the system's
// temporary directory.
std::string prepare_capture_dir(const std::string& asked) {
    if (!asked.empty()) {
        fs::create_directories(asked);
        check_writable(asked);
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

// One run of the demo, in its phases. Devices are listed in the order found.
class DemoRun {
public:
    DemoRun(std::string capture_dir, std::shared_ptr<sensor::EventLoop> client_loop)
        : _capture_dir(std::move(capture_dir)), _client_loop(std::move(client_loop)) {}
    ~DemoRun() { _devices.clear(); }  // before the tally their data loops count into

    std::vector<ble::DiscoveredDevice> scan(ble::Central& central) {
        std::vector<ble::DiscoveredDevice> found;
        try {
            auto scanner = central.make_scanner();
            found = _client_loop->spawn(scanner->discover(kScanSeconds)).get(kScanLimit);
        } catch (...) {
            fmt::print("scan failed: {}\n", describe_failure(std::current_exception()));
            _status = 1;
        }
        fmt::print("found {} device(s)\n", found.size());
        return found;
    }

    void start_all(const std::vector<ble::DiscoveredDevice>& found) {
        for (const auto& f : found) {
            const auto family = family_of(f.adv);
            if (!family) {
                fmt::print("  {}: not a kit device, skipped\n", printable(f.device.address));
                continue;
            }
            auto device = std::make_unique<DemoDevice>(f, *family, _client_loop);
            const std::string label = label_for(*device, found);
            const char* step = "connect";
            try {
                device->connect(capture_path_for(_capture_dir, *device),
                                [this, label](const std::vector<sensor::SignalBatchPtr>& batches) {
                                    for (const auto& b : batches) _tally.add(label, *b);
                                });
                step = "init";
                device->init(kPackageCount);
                step = "start";
                device->start();
            } catch (...) {
                fail(label, fmt::format("{} failed: {}", step, describe_failure(std::current_exception())));
                if (auto problem = device->close()) fail(label, *problem);
                continue;
            }
            fmt::print("  {} [{}]: {} device connected, initialised, streaming\n", label, printable(device->mac()),
                       family->universal ? "RFSTAR" : "ZAQ");
            _tally.add_device(label);
            _devices.push_back({std::move(device), label});
        }
        std::fflush(stdout);
    }

    bool streaming() const { return !_devices.empty(); }

    // Prints a summary line per device each second for `seconds` seconds.
    void report_seconds(int seconds) {
        // Devices started one after another: count from here, so every rate is taken
        // over the time it covers.
        _tally.reset();
        _started = Clock::now();
        auto last = _started;
        for (int s = 1; s <= seconds; ++s) {
            if (!sleep_until_or_interrupted(_started + std::chrono::seconds(s))) {
                _tally.freeze();
                _reported = Clock::now() - _started;
                fmt::print("interrupted: stopping\n");
                _interrupted = true;
                return;
            }
            const auto now = Clock::now();
            // What arrives while the devices stop belongs to no line: the total is the
            // sum of the lines.
            if (s == seconds) {
                _tally.freeze();
                _reported = now - _started;
            }
            print_rows(fmt::format("[{:>3}s]", s), _tally.take_interval(now - last));
            last = now;
        }
    }

    void stop_all() {
        // Counting stopped with the last line (or the interrupt), before the devices stop.
        const auto totals = _tally.totals(_reported);
        for (auto& [device, label] : _devices) {
            try {
                device->stop();
            } catch (...) {
                fail(label, "stop failed: " + describe_failure(std::current_exception()));
            }
            // Read before close: our own disconnect ends the link too.
            if (device->link_lost()) fail(label, "the link was lost during the demo");
            if (auto problem = device->close()) fail(label, *problem);
        }
        print_rows("[total]", totals);
        for (const auto& device : totals) {
            const bool any = std::any_of(device.rows.begin(), device.rows.end(),
                                         [](const StreamTally::Row& r) { return r.delivered > 0; });
            if (!any) fail(device.device, "nothing was delivered");
        }
        fmt::print("stopped and disconnected {} device(s); captures:\n", _devices.size());
        for (const auto& [device, label] : _devices) {
            std::error_code ec;
            const auto size = fs::file_size(device->capture_path(), ec);
            if (ec)
                fail(label, "no capture at " + device->capture_path());
            else
                fmt::print("  {}: {} ({} bytes)\n", label, device->capture_path(), size);
        }
    }

    // 130 (as for SIGINT) when interrupted, else 1 when anything failed, else 0.
    int status() const { return _interrupted ? 130 : _status; }

private:
    struct Running {
        std::unique_ptr<DemoDevice> device;
        std::string label;
    };

    void fail(const std::string& label, const std::string& what) {
        fmt::print("  {}: {}\n", label, what);
        _status = 1;
    }

    // The device's name, with its address when another device found has the same name.
    static std::string label_for(const DemoDevice& device, const std::vector<ble::DiscoveredDevice>& found) {
        const auto same = std::count_if(found.begin(), found.end(),
                                        [&](const ble::DiscoveredDevice& f) { return advertised_name(f) == device.name(); });
        const std::string name = printable(device.name());
        return same > 1 ? name + "@" + printable(device.mac()) : name;
    }

    std::string _capture_dir;
    std::shared_ptr<sensor::EventLoop> _client_loop;
    StreamTally _tally;
    std::vector<Running> _devices;
    Clock::time_point _started = Clock::now();
    Clock::duration _reported{};
    int _status = 0;
    bool _interrupted = false;
};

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
    if (!options.log_dir.empty()) {
        // The common log is written while debug is on; the demo's log is that file.
        sensor::TraceLog::set_log_dir(options.log_dir, true);
        // With debug already on the file is open now; turning it on again would start a second file.
        if (!sensor::TraceLog::debug_enabled()) sensor::TraceLog::set_debug_enabled(true);
        if (!sensor::TraceLog::get_controller_log_path()) {
            fmt::print(stderr, "kelvana demo: cannot write a log in {}\n", options.log_dir);
            return 2;
        }
        fmt::print("log file: {}\n", *sensor::TraceLog::get_controller_log_path());
    }
    std::string faults = "none";
    try {
        if (const char* setting = std::getenv(ble::sim::kFaultsEnv))
            faults = ble::sim::describe_faults(ble::sim::parse_scenario_faults(setting));
    } catch (const std::invalid_argument& e) {
        fmt::print(stderr, "kelvana demo: {}\n", e.what());
        return 2;
    }
    fmt::print("kelvana demo: scenario {}, {} s of streaming\nsimulated faults: {}\ncapture directory: {}\n", *scenario,
               options.seconds, faults, capture_dir);

    ::setenv(ble::sim::kScenarioEnv, scenario->c_str(), 1);
    auto central = ble::sim::platform_central();
    auto client_loop = sensor::EventLoop::create("vorlix_event");
    auto client_thread = sensor::start_loop_thread(client_loop, "vorlix_event");
    int status = 0;
    {
        InterruptGuard interrupts;
        DemoRun run(capture_dir, client_loop);
        run.start_all(run.scan(*central));
        if (run.streaming()) {
            run.report_seconds(options.seconds);
            run.stop_all();
            status = run.status();
        } else {
            fmt::print("no device is streaming\n");
            status = 1;
        }
    }
    client_loop->stop();
    client_thread.join_for(kLoopJoinLimit);
    return status;
}

}  // namespace kelvana
