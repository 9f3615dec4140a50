#pragma once
// What a process's threads did over a window: thread switches (voluntary and not, from
// /proc/<pid>/task/*/status) and system calls (the raw_syscalls:sys_enter tracepoint counted
// per thread through perf_event_open; unavailable without the rights to it, then -1).
// Threads that start during the window are not counted.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sensor::bench {

inline std::vector<int> thread_ids(int pid) {
    std::vector<int> tids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        try {
            tids.push_back(std::stoi(entry.path().filename().string()));
        } catch (...) {
        }
    }
    return tids;
}

// Voluntary and involuntary switches of every thread the process has now.
inline int64_t thread_switches(int pid) {
    int64_t total = 0;
    for (const int tid : thread_ids(pid)) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                std::istringstream value(line.substr(line.find(':') + 1));
                int64_t n = 0;
                value >> n;
                total += n;
            }
        }
    }
    return total;
}

inline int syscall_tracepoint_id() {
    for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
        std::ifstream id(std::string(root) + "/events/raw_syscalls/sys_enter/id");
        int value = -1;
        if (id >> value) return value;
    }
    return -1;
}

// Counts the system calls of every thread a process has when it is made.
class SyscallCounter {
public:
    explicit SyscallCounter(int pid) {
        const int id = syscall_tracepoint_id();
        if (id < 0) return;
        for (const int tid : thread_ids(pid)) {
            perf_event_attr attr{};
            attr.type = PERF_TYPE_TRACEPOINT;
            attr.size = sizeof attr;
            attr.config = uint64_t(id);
            attr.disabled = 1;
            attr.exclude_hv = 1;
            const int fd = int(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
            if (fd < 0) {
                close_all();
                return;
            }
            _fds.push_back(fd);
        }
        for (const int fd : _fds) ::ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
    }
    ~SyscallCounter() { close_all(); }
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;

    // The calls counted so far, or -1 when they could not be counted.
    int64_t count() const {
        if (_fds.empty()) return -1;
        int64_t total = 0;
        for (const int fd : _fds) {
            uint64_t n = 0;
            if (::read(fd, &n, sizeof n) == sizeof n) total += int64_t(n);
        }
        return total;
    }

private:
    void close_all() {
        for (const int fd : _fds) ::close(fd);
        _fds.clear();
    }
    std::vector<int> _fds;
};

}  // namespace sensor::bench
