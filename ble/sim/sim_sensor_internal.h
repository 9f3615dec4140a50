#pragma once
// What the simulated sensor's translation units share: the state of one stream.
#include <cstdint>
#include <optional>
#include <vector>

#include "ble/sim/sim_clock.h"
#include "ble/sim/sim_sensor.h"

namespace ble::sim {

// One data kind being streamed.
struct SimSensor::Stream {
    uint8_t kind = 0;
    int index_len = 2;
    uint32_t index = 0;
    uint64_t sample = 0;  // running sample number of the first row of the next package
    SimClock::Duration period{};
    SimClock::Duration next_due{};
    uint64_t generation = 0;
    std::optional<std::vector<uint8_t>> held;  // a package held back by SwapWithNext
};

}  // namespace ble::sim
