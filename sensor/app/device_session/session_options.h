#pragma once
// Time limits and process-wide settings a session reads, in one place so tests can
// shorten the limits, use a clock they move by hand and a call bridge of their own.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace sensor {
class TimerClock;
namespace common_tools {
class CallBridge;
}
}  // namespace sensor

namespace sensor::device_session {

struct SessionTiming {
    // Answer limits of the commands (seconds, as the worker proxy takes them).
    double command_wait = 10.0;
    double init_wait = 20.0;
    double dongle_connect_wait = 25.0;  // connect under the USB dongle backend
    // Limits of the call bridge around the public operations.
    std::chrono::milliseconds bridge_limit{10000};
    std::chrono::milliseconds init_bridge_limit{20000};
    // How long the application may take to answer onAutoReconnect, and how often the
    // waiting recovery thread looks at the answer and the pending mark.
    std::chrono::milliseconds auto_reconnect_answer{10000};
    std::chrono::milliseconds answer_poll{100};
    // The recovery watchdog.
    std::chrono::milliseconds recovery_stuck_check{40000};
    int recovery_stuck_max = 3;
};

struct SessionOptions {
    SessionTiming timing;
    // The bridge to the kit's shared event loop; the process-wide one when null.
    common_tools::CallBridge* bridge = nullptr;
    // The kit's terminated flag; common_tools::_terminated when null.
    std::atomic<bool>* terminated = nullptr;
    // The connect limit outside the dongle backend, in seconds; common_tools::TIMEOUT when null.
    std::atomic<int>* timeout_seconds = nullptr;
    // The worker's backend name ("bumble" is the USB dongle backend); common_tools' when empty.
    std::function<std::string()> backend_name;
    // Starts the recovery thread (name, body); a DaemonThread when empty. Errors reach the session.
    std::function<void(std::string name, std::function<void()> body)> start_thread;
    // Clock of the watchdog timer and of the answer deadline; the steady clock when null.
    std::shared_ptr<TimerClock> clock;
};

}  // namespace sensor::device_session
