// Child processes on POSIX systems: posix_spawn (never a bare fork of the
// multi-threaded application).
#include "sensor/dongle/usb_radio_pool/setup_host.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sensor::usb_radio_pool {
namespace {

// Follows the shell's convention for a child ended by a signal: SIGKILL, number 9, gives 137.
int status_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// The pointers refer to the strings in `argv`, which must outlive the result and stay unchanged.
// The closing null is how the spawn call finds the end of the list.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Owns both ends, with -1 marking one that is closed. That makes the close calls repeatable and
// leaves the destructor only what is still open.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        // Close-on-exec in this process (pipe2 is missing on macOS); the child gets its
        // ends through the spawn's dup2, which clears the flag.
        if (::pipe(fds) != 0) throw LaunchError(std::strerror(errno));
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (fds[0] >= 0) ::close(fds[0]);
        fds[0] = -1;
    }
    void close_write() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
};

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

pid_t spawn(const std::vector<std::string>& argv, SpawnActions& actions) {
    if (argv.empty()) throw LaunchError("empty command");
    auto args = c_argv(argv);
    pid_t pid = 0;
    // posix_spawnp returns the error number instead of setting errno, so the message is made from
    // `rc`. A name without a slash is looked up on PATH.
    const int rc = ::posix_spawnp(&pid, args[0], &actions.actions, nullptr, args.data(), environ);
    if (rc != 0) throw LaunchError(std::string(std::strerror(rc)) + ": '" + argv[0] + "'");
    return pid;
}

// Reads both pipes to their end at once, so a child filling one never blocks.
void drain(Pipe& out_pipe, Pipe& err_pipe, ProcessOutput& result) {
    std::array<pollfd, 2> fds{pollfd{out_pipe.fds[0], POLLIN, 0}, pollfd{err_pipe.fds[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buffer[4096];
    while (open_count > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            // A hang-up can be reported while data is still in the pipe, so it leads to a read
            // like any other event; only a read of zero bytes marks the end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips entries with a negative descriptor. The descriptor itself stays open
                // until its Pipe closes it.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal only restarts the wait; another error, such as the child having been collected
        // already, is reported as exit code 1.
        if (errno != EINTR) return 1;
    }
    return status_code(status);
}

// Once the status is collected the system may give the pid to another process, so the stored
// status is returned from then on and neither poll() nor the destructor waits on that pid again.
class PosixChild final : public ChildProcess {
public:
    explicit PosixChild(pid_t pid) : _pid(pid) {}
    ~PosixChild() override {
        // The kit never ends or waits for a terminal window; its status is collected
        // in the background so it leaves no zombie.
        if (!_status) std::thread([pid = _pid] { ::waitpid(pid, nullptr, 0); }).detach();
    }
    std::optional<int> poll() override {
        if (_status) return _status;
        int status = 0;
        // With WNOHANG the call returns 0 while the child is running, which leaves `_status` empty
        // and gives nullopt.
        const pid_t rc = ::waitpid(_pid, &status, WNOHANG);
        if (rc == _pid) _status = status_code(status);
        return _status;
    }

private:
    pid_t _pid;
    std::optional<int> _status;
};

class PosixProcessRunner final : public ProcessRunner {
public:
    ProcessOutput run_captured(const std::vector<std::string>& argv) override {
        Pipe out_pipe;
        Pipe err_pipe;
        SpawnActions actions;
        // Standard input is not redirected, so the child shares the one of this process.
        posix_spawn_file_actions_adddup2(&actions.actions, out_pipe.fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions.actions, err_pipe.fds[1], STDERR_FILENO);
        const pid_t pid = spawn(argv, actions);
        // The write ends in this process must be closed before draining: while one is open the
        // pipes never report their end and drain would wait forever.
        out_pipe.close_write();
        err_pipe.close_write();
        ProcessOutput result;
        // Reading comes before waiting, because a child blocked on a full pipe would never exit.
        drain(out_pipe, err_pipe, result);
        result.exit_code = wait_for(pid);
        return result;
    }

    std::unique_ptr<ChildProcess> start_detached(const std::vector<std::string>& argv) override {
        SpawnActions actions;
        // The output is discarded, not piped, as nothing here would read it and a full pipe would
        // stall the window.
        posix_spawn_file_actions_addopen(&actions.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        return std::make_unique<PosixChild>(spawn(argv, actions));
    }
};

}  // namespace

std::shared_ptr<ProcessRunner> system_process_runner() {
    // The shared_ptr itself is allocated and never destroyed, so the runner outlives static
    // destruction; callers get a copy.
    static auto* runner = new std::shared_ptr<ProcessRunner>(std::make_shared<PosixProcessRunner>());
    return *runner;
}

}  // namespace sensor::usb_radio_pool
