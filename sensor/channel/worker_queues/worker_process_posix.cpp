// The worker process on Linux: posix_spawn with inherited channel descriptors, signals to end it.
#include "sensor/channel/worker_queues/worker_process.h"

#include "sensor/base/trace_log/process_environment.h"

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace sensor {
namespace {
namespace fs = std::filesystem;

// Finds the worker executable, starts it, and follows the process until its end. spawn() wraps the
// new pid in an object; from then on alive(), join() and the destructor learn of the end through
// reap(), which records it in _ended and the two status fields. The signalling methods and
// end_description() read those fields without refreshing them, so they know only what the last
// reap() found. A pid of -1 marks an object that holds no process.
constexpr std::chrono::milliseconds kReapPoll{2};

std::optional<fs::path> existing_beside(const fs::path& file) {
    std::error_code ec;
    if (file.empty()) return std::nullopt;
    const fs::path candidate = fs::absolute(file, ec).parent_path() / kWorkerExecutableName;
    if (!ec && fs::is_regular_file(candidate, ec)) return candidate;
    return std::nullopt;
}
}  // namespace

void close_inherited_descriptors(const WorkerChannelFds& keep) {
    // Sorting lets each round close the gap below the next kept descriptor: keeping 5, 7 and 8
    // closes 3 to 4, then 6, then 9 and up. A kept descriptor below 3 or a duplicate leaves from
    // where it was.
    std::array<unsigned, 3> kept{unsigned(keep.commands), unsigned(keep.results), unsigned(keep.data)};
    std::sort(kept.begin(), kept.end());
    unsigned from = 3;
    for (unsigned fd : kept) {
        if (fd > from) ::close_range(from, fd - 1, 0);
        from = std::max(from, fd + 1);
    }
    ::close_range(from, ~0u, 0);
}

std::optional<fs::path> find_worker_executable(const std::optional<fs::path>& explicit_path) {
    std::error_code ec;
    if (explicit_path) {
        if (fs::is_regular_file(*explicit_path, ec)) return fs::absolute(*explicit_path, ec);
        return std::nullopt;
    }
    Dl_info info{};
    // dladdr tells which loaded file contains this function, so when the code sits in a shared
    // library that library's directory is tried before the running program's.
    if (::dladdr(reinterpret_cast<void*>(&find_worker_executable), &info) != 0 && info.dli_fname) {
        if (auto found = existing_beside(info.dli_fname)) return found;
    }
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return existing_beside(self);
    return std::nullopt;
}

// ---- process ------------------------------------------------------------------------------

WorkerProcess WorkerProcess::spawn(const Options& options, WorkerChannels& channels, const WorkerLogSettings& log) {
    const WorkerLaunchArgs launch{channels.worker_fds(), channels.bounds(), log, options.capture_root};
    std::vector<std::string> args = worker_arguments(launch);
    args.insert(args.begin(), options.executable.string());

    std::vector<std::string> env;
    for (const std::string& entry : environment_snapshot()) {
        const auto name = entry.substr(0, entry.find('='));
        // An inherited entry gives way to an option of the same name; two entries for one name
        // would leave it to the reader which one counts.
        const bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                          [&](const auto& kv) { return kv.first == name; });
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);

    // The pointers lead into the strings' own storage, so args and env must stay alive and
    // unchanged until posix_spawn returns. The null ends each array.
    auto c_strings = [](std::vector<std::string>& v) {
        std::vector<char*> out;
        for (auto& s : v) out.push_back(s.data());
        out.push_back(nullptr);
        return out;
    };
    auto argv = c_strings(args);
    auto envp = c_strings(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto itself clears close-on-exec for exactly these three descriptors.
    for (int fd : {launch.fds.commands, launch.fds.results, launch.fds.data})
        posix_spawn_file_actions_adddup2(&actions, fd, fd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A new process inherits the calling thread's signal mask and any ignored signals. Without
    // this reset, a SIGTERM blocked or ignored here could leave the worker deaf to terminate().
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Done before the error check so that a failed spawn closes them too. A copy left open here
    // would keep a channel from reading as ended once the worker is gone.
    channels.close_worker_ends();
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + options.executable.string());
    return WorkerProcess(pid);
}

WorkerProcess::WorkerProcess(WorkerProcess&& other) noexcept
    : _pid(std::exchange(other._pid, -1)),
      _ended(other._ended),
      _kill_sent(other._kill_sent),
      _exit_status(other._exit_status),
      _term_signal(other._term_signal) {}

WorkerProcess& WorkerProcess::operator=(WorkerProcess&& other) noexcept {
    if (this != &other) {
        if (_pid > 0 && !_ended) reap(false);
        _pid = std::exchange(other._pid, -1);
        _ended = other._ended;
        _kill_sent = other._kill_sent;
        _exit_status = other._exit_status;
        _term_signal = other._term_signal;
    }
    return *this;
}

WorkerProcess::~WorkerProcess() {
    if (_pid > 0 && !_ended) reap(false);
}

bool WorkerProcess::reap(bool wait) {
    if (_ended) return true;
    if (_pid <= 0) return false;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(_pid, &status, wait ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    // Also set when waitpid fails, as with ECHILD when the child was collected elsewhere. Both
    // status fields then stay empty, and end_description() can only say unknown.
    _ended = true;
    if (r == _pid) {
        if (WIFEXITED(status)) _exit_status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) _term_signal = WTERMSIG(status);
    }
    return true;
}

bool WorkerProcess::alive() { return _pid > 0 && !reap(false); }

bool WorkerProcess::join(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Looking before checking the clock means that even a zero timeout can report an end. waitpid
    // takes no time limit, hence the polling.
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kReapPoll);
    }
    return true;
}

void WorkerProcess::terminate() {
    // Once reaped, the pid may be given to another process, so nothing is sent after _ended. The
    // test for a positive pid matters as well: kill() with -1 would signal every process it may
    // reach.
    if (_pid > 0 && !_ended) ::kill(_pid, SIGTERM);
}

void WorkerProcess::kill() {
    if (_pid > 0 && !_ended && ::kill(_pid, SIGKILL) == 0) _kill_sent = true;
}

std::string WorkerProcess::end_description() const {
    // Status 143 (128 + 15) reads as "signal 15" and 129 as "signal 1", while 137 stays "exit
    // status 137" because SIGKILL is not in the list.
    if (_exit_status) {
        // The worker's answer to a terminate signal ends it with 128 + the signal, after
        // closing its captures: the signal is what ended it.
        for (int sig : {SIGTERM, SIGHUP})
            if (*_exit_status == 128 + sig) return "signal " + std::to_string(sig);
        return "exit status " + std::to_string(*_exit_status);
    }
    if (_term_signal) return "signal " + std::to_string(*_term_signal);
    return "exit status unknown";
}

}  // namespace sensor
