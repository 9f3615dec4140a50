// Running the kelvana tool from a test: to its end through a shell, or the rest of a child's
// output once the test has signalled it.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace sensor::testing {

struct ToolRun {
    int status = -1;  // the exit code; -1 when the tool did not exit by itself
    std::string out;
};

// Runs `command` (stderr joined to stdout) to its end.
inline ToolRun run_command(const std::string& command) {
    ToolRun r;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.out.append(buf, n);
    const int raw = ::pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

// Reads `output` until the child `pid` closes it, appending to `said`, then reaps the child:
// its exit code, or -1 when it did not exit by itself.
inline int read_to_end_and_reap(int output, pid_t pid, std::string& said) {
    char buf[4096];
    for (ssize_t n; (n = ::read(output, buf, sizeof buf)) > 0;) said.append(buf, std::size_t(n));
    ::close(output);
    int raw = 0;
    if (::waitpid(pid, &raw, 0) != pid) return -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

}  // namespace sensor::testing
