#pragma once
// Starting the worker executable and holding its process.
//
// Linux: the worker is started with posix_spawn (never a fork of the multi-threaded
// application). It inherits exactly its three channel descriptors and the application's
// environment (which carries KELVANA_BLE_BACKEND, KELVANA_BUMBLE_TRANSPORT and
// KELVANA_DATA_LOG_ENABLED); its arguments carry the descriptor numbers, the channel bounds and
// the four log settings.
// Windows: CreateProcessW, with the same environment plus the channels' key, the same
// arguments but the listener's port in place of the descriptors (worker_channels.h), and one
// inherited handle besides the standard ones: the event that asks the worker to end, since
// Windows has no SIGTERM.
// parse_worker_arguments() is the worker's side of the same argument format.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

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
#ifdef _WIN32
    // The application's listener on 127.0.0.1 (worker_channels.h).
    std::uint16_t channel_port = 0;
    // The inherited event that asks the worker to end; 0 for none.
    std::uintptr_t terminate_event = 0;
#else
    WorkerChannelFds fds;
#endif
    ChannelBounds bounds;
    WorkerLogSettings log;
    // The private directory the worker's recordings keep their temporary captures in, so the
    // application finds what a worker that died left there; the system's temporary
    // directory when absent.
    std::optional<std::string> capture_root;
};

#ifdef _WIN32
// File name of the worker executable.
inline constexpr const char* kWorkerExecutableName = "kelvana_worker.exe";
// A Windows worker's exit statuses where a Linux worker would end by a signal: the numbers a
// shell gives those signals' ends, so one number means one end on both systems.
inline constexpr int kExitOnTerminateRequest = 128 + 15;  // the terminate event (SIGTERM)
inline constexpr int kExitOnConsoleClose = 128 + 1;       // its console closed, the session ends (SIGHUP)
inline constexpr int kExitWhenKilled = 128 + 9;           // WorkerProcess::kill (SIGKILL)
#else
// Closes every descriptor above standard error except the three channel ends, so that
// nothing the application leaked without close-on-exec stays open in the worker. (Windows
// needs none: the worker inherits only the handles listed for it.)
void close_inherited_descriptors(const WorkerChannelFds& keep);

// File name of the worker executable.
inline constexpr const char* kWorkerExecutableName = "kelvana_worker";
#endif

std::vector<std::string> worker_arguments(const WorkerLaunchArgs& args);
// Throws std::invalid_argument on a malformed command line.
WorkerLaunchArgs parse_worker_arguments(int argc, const char* const* argv);

#ifdef _WIN32
// This process's arguments as the wide command line gives them, in UTF-8 (a narrow argv is
// in the ANSI code page, which cannot hold every path).
std::vector<std::string> utf8_arguments();
// The command line that CommandLineToArgvW (and the C runtime) reads back as `program`
// followed by `args` (UTF-8), each whole, spaces, quotes and backslashes included.
std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args);
#endif

// Finds the worker executable: `explicit_path` when given (it must exist), else beside the
// library or executable that holds this code, else beside the running executable.
// Returns nullopt when none is found.
std::optional<std::filesystem::path> find_worker_executable(
    const std::optional<std::filesystem::path>& explicit_path = std::nullopt);

// A started worker process. The destructor does not stop the process; it reaps it when it
// has already ended.
class WorkerProcess {
public:
#ifdef _WIN32
    using Id = std::uint32_t;
#else
    using Id = pid_t;
#endif

    struct Options {
        std::filesystem::path executable;
        // Variables set (or replaced) on top of the application's environment.
        std::vector<std::pair<std::string, std::string>> env;
        std::optional<std::string> capture_root;  // WorkerLaunchArgs::capture_root
#ifdef _WIN32
        // How long the spawn waits for the worker's connections (WorkerChannels::accept_worker).
        std::chrono::milliseconds connect_limit = kWorkerConnectLimit;
#endif
    };

    // Spawns the worker with `channels`' worker ends, then closes this process's copies of
    // them. Throws std::system_error when the spawn fails. (Windows: returns once the worker
    // has connected its channels, or has ended or missed the time limit first; a channel it
    // did not connect then reads as ended, as a Linux worker's channels do once it is gone.)
    static WorkerProcess spawn(const Options& options, WorkerChannels& channels, const WorkerLogSettings& log);

    WorkerProcess(WorkerProcess&& other) noexcept;
    WorkerProcess& operator=(WorkerProcess&& other) noexcept;
    ~WorkerProcess();

    Id pid() const { return _pid; }
    bool alive();
    // Waits up to `timeout` for the end; true when the process has ended.
    bool join(std::chrono::milliseconds timeout);
    // Asks the worker to end now (Linux: SIGTERM; Windows: the terminate event): it flushes its
    // logs and capture files and exits.
    void terminate();
    // Ends the worker without letting it run anything (Linux: SIGKILL; Windows:
    // TerminateProcess with kExitWhenKilled).
    void kill();
    // Exit status once ended by exit(); nullopt while running or when ended by a signal.
    std::optional<int> exit_status() const { return _exit_status; }
    // The signal that ended it; never on Windows, which has none.
    std::optional<int> term_signal() const { return _term_signal; }
    // kill() was called before the process had ended.
    bool kill_sent() const { return _kill_sent; }
    // It ended as a program the system could not run ends: exit status 127, which the worker
    // never gives itself (exec failed where the spawn could not report it, as under an
    // emulator, or a library it needs could not be loaded). Windows reports such a failure
    // to the spawn instead.
#ifdef _WIN32
    bool could_not_run() const { return false; }
#else
    bool could_not_run() const { return _exit_status == 127; }
#endif
    // How it ended, once it has, in the system's terms: "exit status 3", "signal 9" (Linux);
    // on Windows, which has no signals, the exit status, with what it means when this kit's
    // ends give it ("exit status 143, asked to end") and an exception's code in hex
    // ("exit status 0xC0000005"). "exit status unknown" when it cannot be told.
    std::string end_description() const;

private:
#ifdef _WIN32
    WorkerProcess(void* process, Id pid, void* terminate_event)
        : _process(process), _pid(pid), _terminate_event(terminate_event) {}
    void* _process = nullptr;          // HANDLE
    Id _pid = 0;
    void* _terminate_event = nullptr;  // HANDLE
#else
    explicit WorkerProcess(pid_t pid) : _pid(pid) {}
    pid_t _pid = -1;
#endif
    bool reap(bool wait);

    bool _ended = false;
    bool _kill_sent = false;
    std::optional<int> _exit_status;
    std::optional<int> _term_signal;
};

}  // namespace sensor
