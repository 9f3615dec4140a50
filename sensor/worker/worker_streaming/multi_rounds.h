#pragma once
// Starting and stopping several devices together: gated rounds (every device's start or
// stop dispatched to its own command loop before any is awaited, their writes meeting at
// one write gate), the wait for first packets, and the aligned start that repeats rounds
// until the first packets arrive within the allowed spread. All run on the worker's main
// loop, inside the task of a multi-device command.
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "sensor/base/common_tools/event_loop.h"
#include "sensor/worker/worker_streaming/streaming_core.h"

namespace sensor {

class DeviceSessionDataCtx;
class PublishHold;

struct MultiTarget {
    std::string mac;
    std::shared_ptr<DeviceSessionDataCtx> ctx;
    std::shared_ptr<EventLoop> loop;
    std::shared_ptr<PublishHold> hold;  // the data loop's of `ctx`; none for a context without one
};

// MAC -> true, or the failure text; in target order.
using RoundResult = nlohmann::ordered_json;

// One gated round. A device whose operation could not be posted, or was cancelled on its
// own loop, gets its failure text like any other failed device; the round goes on.
asio::awaitable<RoundResult> multi_start_once(std::shared_ptr<StreamingCore> core, std::vector<MultiTarget> targets);
asio::awaitable<RoundResult> multi_stop_once(std::shared_ptr<StreamingCore> core, std::vector<MultiTarget> targets);

// MAC -> first-packet delay (ms) of every device whose first packet came within `timeout`,
// in the order they were seen.
asio::awaitable<nlohmann::ordered_json> await_first_packet_delays(std::shared_ptr<StreamingCore> core,
                                                                  std::vector<std::string> macs,
                                                                  std::chrono::duration<double> timeout);

// The aligned start. `max_dispersion_ms` is a number (a negative one turns the spread
// check off); it is printed the way it was given. A failed start leaves no device of it
// streaming.
asio::awaitable<RoundResult> multi_start_aligned(std::shared_ptr<StreamingCore> core, std::vector<MultiTarget> targets,
                                                 nlohmann::ordered_json max_dispersion_ms, int max_attempts);

}  // namespace sensor
