/*
 * Runs the kit from scan to capture on simulated sensors. The parser fills a shared DemoOptions,
 * and run_demo checks the scenario, faults, capture directory, LSL and log directory in turn,
 * ending with the usage code at the first that cannot be used. Only then does it select the
 * scenario and touch the device hub, because the hub's worker inherits that setting. It scans,
 * streams whatever was found, and shuts the hub down before the capture directory object goes
 * away.
 */
#include "tools/kelvana/demo.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include "sensor/base/platform_os/private_dir.h"
#include "sensor/base/platform_os/utf8_path.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <kelvana/device_hub.h>

#include "tools/kelvana/command_options.h"
#include "tools/kelvana/group_stream.h"
#include "tools/kelvana/interrupt.h"
#include "tools/kelvana/lsl_output.h"
#include "tools/kelvana/printable.h"
#include "tools/kelvana/scan_command.h"
#include "tools/kelvana/seconds_options.h"
#include "tools/kelvana/sim_setting.h"

namespace kelvana {

namespace fs = std::filesystem;

namespace {

struct DemoOptions {
    std::string scenario;  // empty: KELVANA_SIM_SCENARIO, or kDefaultScenario when unset
    int seconds = kDefaultDemoSeconds;
    int scan_seconds = kDefaultScanSeconds;
    std::string capture_dir;  // empty: a fresh temporary directory
    std::string log_dir;      // empty: no log files
    bool lsl = false;
};

// The capture directory: the one asked for (made when missing), or a fresh private one
// under the system's temporary directory, removed again if the run leaves it empty.
class CaptureDir {
public:
    explicit CaptureDir(const std::string& asked) {
        if (!asked.empty()) {
            // A directory that cannot take captures ends construction with an exception, which
            // run_demo prints as a usage error.
            if (const auto problem = capture_dir_problem(asked)) throw std::runtime_error(*problem);
            _path = asked;
            // _made stays false here, so a directory the user named is not removed, even when it
            // ends up empty.
            return;
        }
        const fs::path temp = fs::temp_directory_path();
        try {
            _path = sensor::utf8_from_path(sensor::make_private_dir(temp, "kelvana-demo-"));
        } catch (const std::system_error& e) {
            // Rethrown with the path pattern, so the message says where the directory was to be
            // made; the XXXXXX stands for the part that varies.
            throw fs::filesystem_error("cannot make a capture directory", temp / "kelvana-demo-XXXXXX", e.code());
        }
        _made = true;
    }
    ~CaptureDir() {
        std::error_code ec;
        // Only an empty directory made by this object is removed, so captures survive the run. The
        // error-code overloads keep a failed check or removal from throwing out of the destructor.
        if (_made && fs::is_empty(sensor::path_from_utf8(_path), ec) && !ec) fs::remove(sensor::path_from_utf8(_path), ec);
    }
    CaptureDir(const CaptureDir&) = delete;
    CaptureDir& operator=(const CaptureDir&) = delete;
    const std::string& path() const { return _path; }

private:
    std::string _path;
    bool _made = false;
};

int run_demo(const DemoOptions& options) {
    const auto scenario = choose_scenario(options.scenario);
    if (!scenario) {
        fmt::print(stderr, "kelvana demo: unknown scenario; choose one of: {}\n", scenario_list());
        return kExitUsage;
    }
    std::string faults;
    try {
        faults = faults_in_effect();
    } catch (const std::invalid_argument& e) {
        fmt::print(stderr, "kelvana demo: {}\n", e.what());
        return kExitUsage;
    }
    // Held by pointer so that it can be built inside the try block and still live to the end of
    // the run. An early return below destroys it, which removes a fresh directory that was not
    // used.
    std::unique_ptr<CaptureDir> captures;
    try {
        captures = std::make_unique<CaptureDir>(options.capture_dir);
    } catch (const std::exception& e) {
        fmt::print(stderr, "kelvana demo: {}\n", e.what());
        return kExitUsage;
    }
    if (auto refused = refuse_unusable_lsl("demo", options.lsl)) return *refused;
    if (!apply_log_dir("demo", options.log_dir)) return kExitUsage;
    // The worker the hub starts inherits the scenario, and no dongle setting.
    const std::string overridden = select_scenario(*scenario);
    fmt::print("kelvana demo: scenario {}, {} s of streaming\nsimulated faults: {}\ncapture directory: {}\n", *scenario,
               options.seconds, faults, captures->path());
    if (!overridden.empty())
        fmt::print("the demo runs on the simulated sensors only: {} is not used here (`kelvana scan` and `stream` "
                   "use it)\n",
                   printable(overridden));
    // Flushed so that the settings show before the scan even when the output goes to a file or
    // pipe, where it is buffered.
    std::fflush(stdout);

    // In place before the scan starts, so Ctrl-C during the scan leads to an orderly close.
    InterruptGuard interrupts;
    auto& hub = sensor::DeviceHub::instance();
    fmt::print("scanning (Ctrl-C ends the demo at any step)\n");
    std::fflush(stdout);
    const ScanWait wait{.limit = std::chrono::seconds(options.scan_seconds),
                        .enough = [](const std::vector<sensor::BLEDevice>& seen) { return !seen.empty(); },
                        .on_new = {}};
    const auto outcome = scan_devices(hub, wait);
    const auto& found = outcome.devices;
    int status = kExitOk;
    // Checked before the result of the scan, so an interrupted scan returns 130 whether or not it
    // had found devices, and no streaming starts.
    if (interrupted()) {
        fmt::print("interrupted: closing\n");
        status = kExitInterrupted;
    } else {
        if (found.empty()) fmt::print("found no device\n{}", scan_failure_lines(outcome));
        else fmt::print("found {} device(s)\n", found.size());
        std::fflush(stdout);
        // With devices found, the exit code is the one stream_group returns.
        status = found.empty() ? kExitFailed : stream_group(hub, found, {options.seconds, captures->path(), options.lsl});
    }
    // Reached after an interrupt, an empty scan and a finished stream alike. It comes before
    // captures is destroyed, so the check for an empty directory runs after the hub has shut down.
    hub.terminate();
    return status;
}

}  // namespace

Command add_demo_command(CLI::App& app) {
    // Shared because the parser keeps references to these fields and writes them after this
    // function has returned. The run function holds the pointer too, and reads the values once
    // parsing is done.
    auto options = std::make_shared<DemoOptions>();
    auto* cmd = app.add_subcommand("demo", "run the kit on simulated sensors (scan, connect, stream, capture)");
    cmd->add_option("--scenario", options->scenario,
                    "simulated devices: " + scenario_list() + " (default: KELVANA_SIM_SCENARIO, else " +
                        kDefaultScenario + ")");
    cmd->add_option("--seconds", options->seconds, "seconds of streaming")
        ->capture_default_str()
        ->check(whole_seconds());
    cmd->add_option("--scan-seconds", options->scan_seconds,
                    "longest scan; it ends with the first round that finds devices")
        ->capture_default_str()
        ->check(whole_seconds());
    cmd->add_option("--capture-dir", options->capture_dir,
                    "directory for the capture files (default: a fresh temporary directory)");
    add_log_dir_option(*cmd, options->log_dir);
    add_lsl_flag(*cmd, options->lsl);
    return {cmd, [options] { return run_demo(*options); }};
}

}  // namespace kelvana
