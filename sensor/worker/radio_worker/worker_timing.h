#pragma once
// Time limits and intervals of the worker, in one place so tests can shorten them.
#include <chrono>
#include <functional>

#include "sensor/worker/radio_worker/message_publisher.h"
#include "sensor/worker/radio_worker/radio_worker_constants.h"

namespace sensor {

struct WorkerTiming {
    std::chrono::milliseconds poll_interval{50};             // main loop's sleep on an empty command queue without an arrival hook
    double stall_threshold_seconds = radio_worker::MAIN_LOOP_STALL_SECONDS;  // gap reported as a stall
    std::chrono::milliseconds device_command_limit{25000};    // wait for a handler on a device command loop
    std::chrono::milliseconds publisher_join{2000};
    std::chrono::milliseconds loop_thread_join{2000};         // device-client and per-device loop threads
    std::chrono::milliseconds device_cleanup_limit{3000};     // one device's clean-up at exit
    std::chrono::milliseconds transport_close_limit{3000};    // one cached USB transport at exit
    PublisherTiming publisher;
    // Monotonic clock in seconds; the steady clock when empty.
    std::function<double()> monotonic;
};

}  // namespace sensor
