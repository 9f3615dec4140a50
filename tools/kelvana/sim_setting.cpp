#include "tools/kelvana/sim_setting.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "ble/sim/scenario.h"

namespace kelvana {

namespace {

std::string joined(const std::vector<std::string_view>& names) {
    std::string out;
    for (auto n : names) out += (out.empty() ? "" : ", ") + std::string(n);
    return out;
}

}  // namespace

std::string scenario_list() { return joined(ble::sim::scenario_names()); }
std::string fault_key_list() {
    const auto link = ble::sim::link_fault_key_names();
    std::vector<std::string_view> others;
    for (auto key : ble::sim::fault_key_names())
        if (std::find(link.begin(), link.end(), key) == link.end()) others.push_back(key);
    return joined(others);
}
std::string link_fault_key_list() { return joined(ble::sim::link_fault_key_names()); }

std::optional<std::string> choose_scenario(const std::string& asked) {
    std::string name = asked;
    if (name.empty()) {
        const char* env = std::getenv(ble::sim::kScenarioEnv);
        name = env && *env ? env : kDefaultScenario;
    }
    const auto names = ble::sim::scenario_names();
    if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
    return name;
}

void select_scenario(const std::string& name) { ::setenv(ble::sim::kScenarioEnv, name.c_str(), 1); }

std::optional<std::string> sim_setting_problem() {
    const char* scenario = std::getenv(ble::sim::kScenarioEnv);
    if (scenario && *scenario && !choose_scenario(scenario))
        return std::string(ble::sim::kScenarioEnv) + "=" + scenario + " is no scenario; choose one of: " + scenario_list();
    try {
        faults_in_effect();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return std::nullopt;
}

std::string faults_in_effect() {
    const char* setting = std::getenv(ble::sim::kFaultsEnv);
    return setting ? ble::sim::describe_faults(ble::sim::parse_scenario_faults(setting)) : "none";
}

}  // namespace kelvana
