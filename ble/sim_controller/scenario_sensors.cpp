/*
 * Runs a named scenario's sensors on a real-time clock for as long as the object lives, and turns
 * their profiles into advertisers or attaches them to a GATT server.
 */
#include "ble/sim_controller/scenario_sensors.h"

#include <chrono>

#include "ble/sim/scenario.h"
#include "ble/sim_controller/controller_link.h"

namespace ble::sim {

namespace {
int64_t wall_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// Each initializer uses the member before it, so the declaration order of clock, radio and sensors
// must stay. The simulated clock starts at the current wall time in milliseconds.
ScenarioSensors::ScenarioSensors(std::string_view scenario)
    : _clock(std::make_shared<SimClock>(wall_now_ms())), _radio(make_scenario(scenario, _clock)),
      _sensors(_radio->sensors()) {
    _clock->start_realtime();
}

ScenarioSensors::~ScenarioSensors() { _clock->stop_realtime(); }

std::vector<SimAdvertiser> ScenarioSensors::advertisers() const {
    std::vector<SimAdvertiser> out;
    for (const auto& sensor : _sensors) out.push_back(advertiser_for(sensor->profile()));
    return out;
}

// Builds a throwaway radio whose clock is not started, since only the profiles are read.
std::vector<SimAdvertiser> scenario_advertisers(std::string_view scenario) {
    auto radio = make_scenario(scenario, std::make_shared<SimClock>());
    std::vector<SimAdvertiser> out;
    for (const auto& sensor : radio->sensors()) out.push_back(advertiser_for(sensor->profile()));
    return out;
}

std::unique_ptr<SimGattServer> serve_sensors(SimController& controller,
                                             const std::vector<std::shared_ptr<SimSensor>>& sensors) {
    auto server = std::make_unique<SimGattServer>(controller);
    for (const auto& sensor : sensors) server->add_sensor(sensor);
    return server;
}

}  // namespace ble::sim
