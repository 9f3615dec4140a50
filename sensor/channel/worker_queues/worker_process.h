#pragma once
// Starting the worker executable and holding its process.
//
// The worker is started with posix_spawn (never a fork of the multi-threaded application).
// It inherits exactly its three channel descriptors and the application's environment (which
// carries KELVANA_BLE_BACKEND, KELVANA_BUMBLE_TRANSPORT and KELVANA_DATA_LOG_ENABLED); its
// arguments carry the descriptor numbers, the channel bounds and the four log settings.
// parse_worker_arguments() is the worker's side of the same argument format.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "sensor/channel/worker_queues/worker_channels.h"

namespace sensor {

// The application's log settings at the moment the worker is started.
struct WorkerLogSettings {
    std::optional<std::string> log_dir;
    bool file_output_enabled = true;
    bool debug_enabled = true;
    std::optional<std::string> controller_log_path;
};

// Everything the worker process receives on its command line.
struct WorkerLaunchArgs {
    WorkerChannelFds fds;
    ChannelBounds bounds;
    WorkerLogSettings log;
    // The private directory the worker's recordings keep their temporary captures in, so the
    // application finds what a worker that died left there; the system's temporary
    // directory when absent.
    std::optional<std::string> capture_root;
};

// Closes every descriptor above standard error except the three channel ends, so that
// nothing the application leaked without close-on-exec stays open in the worker.
void close_inherited_descriptors(const WorkerChannelFds& keep);

// File name of the worker executable.
inline constexpr const char* kWorkerExecutableName = "kelvana_worker";

std::vector<std::string> worker_arguments(const WorkerLaunchArgs& args);
// Throws std::invalid_argument on a malformed command line.
WorkerLaunchArgs parse_worker_arguments(int argc, const char* const* argv);

// Finds the worker executable: `explicit_path` when given (it must exist), else beside the
// library or executable that holds this code, else beside the running executable.
// Returns nullopt when none is found.
std::optional<std::filesystem::path> find_worker_executable(
    const std::optional<std::filesystem::path>& explicit_path = std::nullopt);

// A started worker process. The destructor does not stop the process; it reaps it when it
// has already ended.
class WorkerProcess {
public:
    struct Options {
        std::filesystem::path executable;
        // Variables set (or replaced) on top of the application's environment.
        std::vector<std::pair<std::string, std::string>> env;
        std::optional<std::string> capture_root;  // WorkerLaunchArgs::capture_root
    };

    // Spawns the worker with `channels`' worker ends, then closes this process's copies of
    // them. Throws std::system_error when the spawn fails.
    static WorkerProcess spawn(const Options& options, WorkerChannels& channels, const WorkerLogSettings& log);

    WorkerProcess(WorkerProcess&& other) noexcept;
    WorkerProcess& operator=(WorkerProcess&& other) noexcept;
    ~WorkerProcess();

    pid_t pid() const { return _pid; }
    bool alive();
    // Waits up to `timeout` for the end; true when the process has ended.
    bool join(std::chrono::milliseconds timeout);
    // Asks the worker to end now (SIGTERM): it flushes its logs and capture files and exits.
    void terminate();
    // Ends the worker without letting it run anything (SIGKILL).
    void kill();
    // Exit status once ended by exit(); nullopt while running or when ended by a signal.
    std::optional<int> exit_status() const { return _exit_status; }
    std::optional<int> term_signal() const { return _term_signal; }

private:
    explicit WorkerProcess(pid_t pid) : _pid(pid) {}
    bool reap(bool wait);

    pid_t _pid = -1;
    bool _ended = false;
    std::optional<int> _exit_status;
    std::optional<int> _term_signal;
};

}  // namespace sensor
