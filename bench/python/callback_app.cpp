// The C++ side of the Python benchmark (python_bench.py): an application of the public API
// alone that streams every headband the worker offers into a C++ data callback and prints the
// CPU time of both processes and the EEG notifications delivered in a measured window. Its
// Python twin in python_bench.py does the same through the module.
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvana/device_hub.h"
#include "kelvana/device_session.h"
#include "kelvana/signal_batch.h"

namespace {

// CPU time of a process (every thread's, also of those ended), in seconds: its CPU clock counts
// nanoseconds, where utime + stime of /proc/PID/stat count 10 ms ticks.
double cpu_seconds(pid_t pid) {
    clockid_t clock{};
    timespec now{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0) return 0.0;
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Times a process's threads were put on a CPU, summed: mostly their wake-ups.
long long slices(pid_t pid) {
    long long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        long long run_ns = 0, wait_ns = 0, count = 0;
        if (stat >> run_ns >> wait_ns >> count) total += count;
    }
    if (dir) ::closedir(dir);
    return total;
}

pid_t only_child() {
    pid_t found = 0;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid()) found = std::atoi(entry->d_name);
    }
    if (proc) ::closedir(proc);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    const int sensors = argc > 1 ? std::atoi(argv[1]) : 8;
    const double window = argc > 2 ? std::atof(argv[2]) : 6.0;
    auto& hub = sensor::DeviceHub::instance();
    hub.setLogPath(false);
    std::vector<sensor::DeviceSessionPtr> sessions;
    for (int round = 0; round < 10 && int(sessions.size()) < sensors; ++round) {
        sessions.clear();
        for (const auto& device : hub.scan(1000)) sessions.push_back(hub.getSensor(device.Address));
    }
    std::atomic<long long> notifications{0}, samples{0};
    bool ready = int(sessions.size()) >= sensors;
    for (auto& s : sessions) ready = ready && s->connect() == std::optional<bool>(true);
    for (auto& s : sessions) {
        for (int i = 0; i < 1000 && !s->isReady(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s->setOnDataCallback([&](sensor::DeviceSession&, const std::vector<sensor::SignalBatchPtr>& batches) {
            for (const auto& b : batches) {
                if (b->getSignalKind() != sensor::SignalKind::NTF_EEG || b->channelSamples().empty()) continue;
                ++notifications;
                samples += static_cast<long long>(b->channelSamples()[0].size());
            }
        });
        ready = ready && s->init(10, 0) == std::optional<bool>(true) &&
                s->setParam("EEG_SAMPLE_RATE", "1000") == std::optional<std::string>("OK");
    }
    ready = ready && !hub.multiStartDataNotification(sessions).empty();
    const pid_t worker = only_child();
    if (!ready || worker == 0) {
        std::puts("error: the sensors did not start");
        hub.terminate();
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double app_before = cpu_seconds(::getpid()), worker_before = cpu_seconds(worker);
    const long long before = notifications.load(), slices_before = slices(worker);
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double app_cpu = cpu_seconds(::getpid()) - app_before, worker_cpu = cpu_seconds(worker) - worker_before;
    std::printf("notifications=%lld app_cpu=%.4f worker_cpu=%.4f worker_slices=%lld\n", notifications.load() - before,
                app_cpu, worker_cpu, slices(worker) - slices_before);
    hub.multiStopDataNotification(sessions);
    hub.terminate();
    return 0;
}
