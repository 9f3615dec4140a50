#pragma once
// What a process's threads did over a window: thread switches (voluntary and not, from
// /proc/<pid>/task/*/status) and system calls (the raw_syscalls:sys_enter tracepoint counted
// per thread through perf_event_open; unavailable without the rights to it, then -1).
// Threads that start during the window are not counted. Either can be had per thread name
// (digits and separators at the end dropped, so a pool's threads count as one).
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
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

// A thread's name with the numbering of a pool's or a device's threads dropped.
inline std::string thread_group(int pid, int tid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    while (!name.empty() && std::string_view("0123456789_-: ").find(name.back()) != std::string_view::npos)
        name.pop_back();
    return name.empty() ? "?" : name;
}

inline int64_t switches_of_thread(int pid, int tid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    std::string line;
    int64_t total = 0;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            std::istringstream value(line.substr(line.find(':') + 1));
            int64_t n = 0;
            value >> n;
            total += n;
        }
    }
    return total;
}

// CPU time (user and system, in clock ticks) from a /proc stat file of a process or a thread.
inline int64_t cpu_ticks_in_stat_file(const std::string& path) {
    std::ifstream stat(path);
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');  // the name in parentheses may hold spaces
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    int64_t ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stoll(field);
    return ticks;
}

// CPU time a thread has used, in clock ticks (user and system).
inline int64_t cpu_ticks_of_thread(int pid, int tid) {
    return cpu_ticks_in_stat_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
}

struct ThreadLook {
    int64_t switches = 0;
    int64_t cpu_ticks = 0;
};

// Voluntary and involuntary switches and CPU time of every thread the process has now.
inline std::map<int, ThreadLook> look_at_threads(int pid) {
    std::map<int, ThreadLook> out;
    for (const int tid : thread_ids(pid)) out[tid] = {switches_of_thread(pid, tid), cpu_ticks_of_thread(pid, tid)};
    return out;
}

inline int64_t thread_switches(int pid) {
    int64_t total = 0;
    for (const auto& [tid, look] : look_at_threads(pid)) total += look.switches;
    return total;
}

// What each thread group did between two looks: switches and system calls (-1 when uncounted).
struct GroupFigures {
    int threads = 0;
    int64_t switches = 0;
    int64_t calls = 0;
    double cpu_seconds = 0;         // all its threads together
    double busiest_cpu_seconds = 0;  // its busiest thread: near the window's length, that thread is saturated
};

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
            _tids.push_back(tid);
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
        for (const auto& [tid, n] : per_thread()) total += n;
        return total;
    }
    // The same per thread; empty when they could not be counted.
    std::map<int, int64_t> per_thread() const {
        std::map<int, int64_t> out;
        for (std::size_t i = 0; i < _fds.size(); ++i) {
            uint64_t n = 0;
            if (::read(_fds[i], &n, sizeof n) == sizeof n) out[_tids[i]] = int64_t(n);
        }
        return out;
    }

private:
    void close_all() {
        for (const int fd : _fds) ::close(fd);
        _fds.clear();
    }
    std::vector<int> _tids;
    std::vector<int> _fds;
};

// Switches and system calls of one process over a window, per thread group. In this process
// the thread that measures is left out: its reads of the counters are no part of the pipeline.
class ThreadWindow {
public:
    explicit ThreadWindow(int pid)
        : _pid(pid),
          _measuring(pid == ::getpid() ? int(::syscall(SYS_gettid)) : -1),
          _calls(pid),
          _before(look_at_threads(pid)) {
        _calls_before = _calls.per_thread();
    }
    // Figures since construction, by thread group; threads that started since are left out.
    std::map<std::string, GroupFigures> since() const {
        std::map<std::string, GroupFigures> out;
        const auto looks = look_at_threads(_pid);
        const auto calls = _calls.per_thread();
        const bool counted = !_calls_before.empty();
        const double tick = 1.0 / double(::sysconf(_SC_CLK_TCK));
        for (const auto& [tid, before] : _before) {
            const auto now = looks.find(tid);
            if (now == looks.end() || tid == _measuring) continue;  // ended during the window, or measures
            auto& group = out[thread_group(_pid, tid)];
            ++group.threads;
            group.switches += now->second.switches - before.switches;
            const double cpu = double(now->second.cpu_ticks - before.cpu_ticks) * tick;
            group.cpu_seconds += cpu;
            group.busiest_cpu_seconds = std::max(group.busiest_cpu_seconds, cpu);
            const auto c0 = _calls_before.find(tid), c1 = calls.find(tid);
            if (!counted || c0 == _calls_before.end() || c1 == calls.end())
                group.calls = -1;
            else if (group.calls >= 0)
                group.calls += c1->second - c0->second;
        }
        return out;
    }

private:
    int _pid;
    int _measuring;
    SyscallCounter _calls;
    std::map<int, ThreadLook> _before;
    std::map<int, int64_t> _calls_before;
};

inline GroupFigures total_of(const std::map<std::string, GroupFigures>& groups) {
    GroupFigures total;
    for (const auto& [name, g] : groups) {
        total.threads += g.threads;
        total.switches += g.switches;
        total.calls = (total.calls < 0 || g.calls < 0) ? -1 : total.calls + g.calls;
    }
    return total;
}

}  // namespace sensor::bench
