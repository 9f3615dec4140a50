#include "ble/sim/scenario.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace ble::sim {

std::vector<std::string_view> scenario_names() { return {"headband", "headband-rfstar", "armband", "mixed", "empty"}; }

std::shared_ptr<SimRadio> make_scenario(std::string_view name, std::shared_ptr<SimClock> clock) {
    auto radio = std::make_shared<SimRadio>(std::move(clock));
    bool mixed = name == "mixed";
    if (name == "headband" || mixed) radio->add_sensor(SensorProfile::eeg_headband(Family::ZAQ));
    if (name == "headband-rfstar" || mixed) radio->add_sensor(SensorProfile::eeg_headband(Family::RFSTAR));
    if (name == "armband" || mixed) radio->add_sensor(SensorProfile::emg_armband());
    if (radio->sensors().empty() && name != "empty")
        throw std::invalid_argument("unknown simulation scenario: " + std::string(name));
    return radio;
}

namespace {

// Keeps the scenario's clock pacing for as long as the central lives.
struct PacedRadio {
    std::shared_ptr<SimClock> clock;
    std::shared_ptr<SimRadio> radio;
    ~PacedRadio() { clock->stop_realtime(); }
};

}  // namespace

std::shared_ptr<ble::Central> platform_central() {
    const char* name = std::getenv(kScenarioEnv);
    if (!name || !*name) return std::make_shared<ble::NullCentral>();
    auto clock = std::make_shared<SimClock>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::shared_ptr<SimRadio> radio;
    try {
        radio = make_scenario(name, clock);
    } catch (const std::invalid_argument&) {
        return std::make_shared<ble::NullCentral>();
    }
    radio->set_real_scan_duration(true);
    clock->start_realtime();
    auto holder = std::make_shared<PacedRadio>(PacedRadio{clock, radio});
    // Aliasing pointer: the central stays valid while the holder keeps the clock running.
    return std::shared_ptr<ble::Central>(holder, radio.get());
}

}  // namespace ble::sim
