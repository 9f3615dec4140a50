#pragma once
// The end of the worker process taken as the loss of every link it held: a new worker is
// started, the devices are connected again through it, and each session restores its stream
// as after a lost link (init, parameters, start; its capture goes on in a new file). A
// worker that keeps ending is not started in a loop.
#include <chrono>
#include <deque>

#include "sensor/base/common_tools/one_shot_timer.h"

namespace sensor::device_hub {

// Three ends within a minute: the kit starts no new worker by itself.
inline constexpr int kWorkerEndsToGiveUp = 3;
inline constexpr std::chrono::seconds kWorkerEndWindow{60};
inline constexpr const char* kWorkerNotRestartedText = "it ended 3 times within a minute and is not started again";

struct WorkerRestartTiming {
    int attempts = 5;                          // scan-and-connect rounds before a device is given up
    std::chrono::milliseconds pause{1000};     // between rounds
    int scan_period_ms = 1000;                 // the scan that finds the devices for the new worker
};

// The worker's ends within the last minute.
class WorkerEnds {
public:
    // Notes an end at `now`; true when a new worker is to be started.
    bool restart_after(TimerClock::time_point now) {
        _ends.push_back(now);
        while (!_ends.empty() && now - _ends.front() >= kWorkerEndWindow) _ends.pop_front();
        return static_cast<int>(_ends.size()) < kWorkerEndsToGiveUp;
    }

private:
    std::deque<TimerClock::time_point> _ends;
};

}  // namespace sensor::device_hub
