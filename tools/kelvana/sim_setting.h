#pragma once
// The simulated sensors as the tool offers them: the scenario names and fault keys its
// help lists, and the settings checked before the kit starts its worker, which reads
// them from the environment it inherits.
#include <optional>
#include <string>

namespace kelvana {

inline constexpr const char* kDefaultScenario = "headband";

std::string scenario_list();   // "headband, headband-rfstar, ..."
std::string fault_key_list();       // "loss=0..1, duplicate=0..1, ...": faults of every device's data
std::string link_fault_key_list();  // "connect_hang=1, ...": also for one device, as key@ADDRESS

// The scenario asked for, else KELVANA_SIM_SCENARIO, else the default; absent when that
// name is no scenario.
std::optional<std::string> choose_scenario(const std::string& asked);
// Makes the worker the kit starts later serve the scenario `name`, and nothing else: sets
// KELVANA_SIM_SCENARIO, and the native backend (KELVANA_BLE_BACKEND=rudiz, whose radio the
// simulation stands in for), so that a USB dongle named in KELVANA_BUMBLE_TRANSPORT or
// plugged in is not used instead. Returns a note naming the dongle settings it overrode
// (empty when none was set).
std::string select_scenario(const std::string& name);
// KELVANA_SIM_FAULTS in its own form ("none" when unset); throws std::invalid_argument
// naming a malformed entry.
std::string faults_in_effect();
// Why KELVANA_SIM_SCENARIO or KELVANA_SIM_FAULTS cannot be used as set; absent when both
// can (unset included).
std::optional<std::string> sim_setting_problem();

}  // namespace kelvana
