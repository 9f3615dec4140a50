#pragma once
// Everything the dongle setup reads of or does to the machine, as small injectable
// pieces: the platform identifier, folders, environment, privileges, child processes,
// the USB library and a clock. `SetupHost::system()` gives the real ones; tests swap any.
#include "sensor/dongle/usb_radio_pool/usb_device_source.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sensor::usb_radio_pool {

// A program that could not be started; what() is the system's error text.
struct LaunchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ProcessOutput {
    int exit_code = 0;  // a child ended by a signal reports 128 + the signal number
    std::string out;    // raw bytes
    std::string err;
};

class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // Exit status once the child has ended, absent while it runs; never waits.
    virtual std::optional<int> poll() = 0;
};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Runs `argv` (a bare program name is looked up on PATH) with standard input
    // inherited and both output streams captured; waits for the end without a limit.
    virtual ProcessOutput run_captured(const std::vector<std::string>& argv) = 0;
    // Starts `argv` with its output sent to the null device and standard input inherited.
    virtual std::unique_ptr<ChildProcess> start_detached(const std::vector<std::string>& argv) = 0;
};

struct SetupClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};

struct SetupHost {
    std::string platform;
    std::filesystem::path tools_dir;  // the setup scripts
    std::filesystem::path temp_dir;
    std::function<std::optional<std::string>(const std::string&)> getenv;
    std::function<bool()> is_root;                   // effective user id 0
    std::function<bool()> has_controlling_terminal;
    std::function<bool()> is_windows_admin;
    std::function<std::filesystem::path()> rc_file_path;  // the terminal run's result file
    std::shared_ptr<ProcessRunner> runner;
    UsbBackend* usb = nullptr;
    SetupClock clock;

    static SetupHost system();
};

// The first directory of `path_variable` holding an executable file `name`.
std::optional<std::filesystem::path> find_program(const std::string& name, const std::optional<std::string>& path_variable);

// The folder "tools" beside the binary that holds the kit's code.
std::filesystem::path default_tools_dir();

// The process's runner (posix_spawn here, CreateProcess on Windows).
std::shared_ptr<ProcessRunner> system_process_runner();

}  // namespace sensor::usb_radio_pool
