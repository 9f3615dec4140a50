#pragma once
// A scenario's simulated sensors running in real time behind a simulated controller: what
// it advertises, and a GATT server per host so a connected host can exchange MTU, discover,
// subscribe and stream from them.
#include <memory>
#include <string_view>
#include <vector>

#include "ble/sim/sim_clock.h"
#include "ble/sim/sim_radio.h"
#include "ble/sim_controller/sim_advertiser.h"
#include "ble/sim_controller/sim_gatt_server.h"

namespace ble::sim {

class ScenarioSensors {
public:
    // Throws std::invalid_argument for a name that is not a scenario.
    explicit ScenarioSensors(std::string_view scenario);
    ~ScenarioSensors();  // stops the sensors' clock; every server of them must be gone
    ScenarioSensors(const ScenarioSensors&) = delete;
    ScenarioSensors& operator=(const ScenarioSensors&) = delete;

    const std::vector<std::shared_ptr<SimSensor>>& sensors() const { return _sensors; }
    std::vector<SimAdvertiser> advertisers() const;

private:
    std::shared_ptr<SimClock> _clock;
    std::shared_ptr<SimRadio> _radio;
    std::vector<std::shared_ptr<SimSensor>> _sensors;
};

// A GATT server on `controller`'s links for each of `sensors`.
std::unique_ptr<SimGattServer> serve_sensors(SimController& controller,
                                             const std::vector<std::shared_ptr<SimSensor>>& sensors);

}  // namespace ble::sim
