#include "ble/sim/scenario.h"

#include <cmath>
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

ScenarioFaults parse_scenario_faults(std::string_view text) {
    ScenarioFaults faults;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        auto eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key(item.substr(0, eq));
        std::string value(item.substr(eq + 1));
        try {
            size_t used = 0;
            double number = std::stod(value, &used);
            if (used != value.size() || !std::isfinite(number)) continue;
            auto rate = [&](double& target) {
                if (number >= 0 && number <= 1) target = number;
            };
            if (key == "loss") rate(faults.random.loss);
            else if (key == "duplicate") rate(faults.random.duplicate);
            else if (key == "reorder") rate(faults.random.reorder);
            else if (key == "corrupt") rate(faults.random.corrupt);
            else if (key == "seed" && number >= 0 && number <= 4294967295.0) faults.random.seed = static_cast<uint32_t>(number);
            else if (key == "first_packet_delay_ms" && number >= 0 && number <= 60000)
                faults.first_packet_delay = std::chrono::milliseconds(static_cast<int64_t>(number));
            else if (key == "mtu" && number >= 23 && number <= 517) faults.mtu = static_cast<int>(number);
        } catch (const std::exception&) {
            // not a number: ignored
        }
    }
    return faults;
}

void apply_faults(SimRadio& radio, const ScenarioFaults& faults) {
    for (const auto& s : radio.sensors()) {
        s->set_random_faults(faults.random);
        s->set_first_packet_delay(faults.first_packet_delay);
        if (faults.mtu) s->set_mtu(*faults.mtu);
    }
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
    if (const char* faults = std::getenv(kFaultsEnv)) apply_faults(*radio, parse_scenario_faults(faults));
    radio->set_real_scan_duration(true);
    // Built in place: a temporary PacedRadio would stop the pacing as it is destroyed.
    auto holder = std::make_shared<PacedRadio>();
    holder->clock = clock;
    holder->radio = radio;
    clock->start_realtime();
    // Aliasing pointer: the central stays valid while the holder keeps the clock running.
    return std::shared_ptr<ble::Central>(holder, radio.get());
}

}  // namespace ble::sim
