#pragma once
// The worker's event loops and their threads (shared by the worker's .cpp files).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/worker/radio_worker/radio_worker.h"

namespace sensor {

struct RadioWorker::DeviceLoops {
    std::shared_ptr<EventLoop> command;
    DaemonThread command_thread;
    std::shared_ptr<EventLoop> data;
    DaemonThread data_thread;
    std::shared_ptr<CleanupLock> cleanup_lock;
};

struct RadioWorker::Loops {
    mutable std::mutex mutex;  // guards every field; never held across a wait
    std::shared_ptr<EventLoop> main;
    std::shared_ptr<EventLoop> scan;
    DaemonThread scan_thread;
    std::shared_ptr<EventLoop> vorlix;
    DaemonThread vorlix_thread;
    std::vector<std::pair<std::string, DeviceLoops>> devices;  // in the order they were made
    std::map<std::string, FutureHandle, std::less<>> battery_tasks;

    DeviceLoops* find_locked(std::string_view mac) {
        for (auto& [key, loops] : devices)
            if (key == mac) return &loops;
        return nullptr;
    }
    const DeviceLoops* find_locked(std::string_view mac) const {
        return const_cast<Loops*>(this)->find_locked(mac);
    }
};

}  // namespace sensor
