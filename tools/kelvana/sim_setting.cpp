/*
 * Reads, checks and sets the environment variables that steer the simulated sensors.
 * choose_scenario settles on a name, sim_setting_problem tests what is already set, and
 * select_scenario writes the choice into this process's environment. Since a child process
 * inherits that environment when it starts, select_scenario has to run before the worker does.
 */
#include "tools/kelvana/sim_setting.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "ble/sim/scenario.h"
#include "sensor/dongle/usb_radio_pool/backend_selection.h"

namespace kelvana {

namespace {

std::string joined(const std::vector<std::string_view>& names) {
    std::string out;
    for (auto n : names) out += (out.empty() ? "" : ", ") + std::string(n);
    return out;
}

// Each key with what it takes: "loss=0..1, duplicate=0..1, ...".
std::string joined_forms(const std::vector<std::string_view>& keys) {
    std::string out;
    for (auto k : keys) out += (out.empty() ? "" : ", ") + ble::sim::fault_key_form(k);
    return out;
}

}  // namespace

std::string scenario_list() { return joined(ble::sim::scenario_names()); }
std::string fault_key_list() {
    const auto link = ble::sim::link_fault_key_names();
    // Link faults are taken out here because link_fault_key_list() names them separately; the rest
    // keep their order.
    std::vector<std::string_view> others;
    for (auto key : ble::sim::fault_key_names())
        if (std::find(link.begin(), link.end(), key) == link.end()) others.push_back(key);
    return joined_forms(others);
}
std::string link_fault_key_list() { return joined_forms(ble::sim::link_fault_key_names()); }

std::optional<std::string> choose_scenario(const std::string& asked) {
    std::string name = asked;
    if (name.empty()) {
        const char* env = std::getenv(ble::sim::kScenarioEnv);
        // A variable that is set but empty counts as unset and gives the default.
        name = env && *env ? env : kDefaultScenario;
    }
    const auto names = ble::sim::scenario_names();
    // The name is checked wherever it came from, so a bad environment value also yields nullopt.
    if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
    return name;
}

std::string select_scenario(const std::string& name) {
    namespace pool = sensor::usb_radio_pool;
    // Collected before the variables are overwritten below, as their old values are gone
    // afterwards. Two settings come out as "A=x B=y"; empty ones are not mentioned.
    std::string overridden;
    for (const char* setting : {pool::BACKEND_ENV, pool::TRANSPORT_ENV})
        if (const char* value = std::getenv(setting); value && *value)
            overridden += (overridden.empty() ? "" : " ") + std::string(setting) + "=" + value;
#ifdef _WIN32
    // An empty value removes the variable on Windows.
    ::_putenv_s(ble::sim::kScenarioEnv, name.c_str());
    ::_putenv_s(pool::BACKEND_ENV, "rudiz");
    ::_putenv_s(pool::TRANSPORT_ENV, "");
#else
    ::setenv(ble::sim::kScenarioEnv, name.c_str(), 1);
    ::setenv(pool::BACKEND_ENV, "rudiz", 1);
    ::unsetenv(pool::TRANSPORT_ENV);
#endif
    return overridden;
}

std::optional<std::string> sim_setting_problem() {
    const char* scenario = std::getenv(ble::sim::kScenarioEnv);
    // The value passed is not empty, so choose_scenario tests exactly this name and cannot fall
    // back to the default.
    if (scenario && *scenario && !choose_scenario(scenario))
        return std::string(ble::sim::kScenarioEnv) + "=" + scenario + " is no scenario; choose one of: " + scenario_list();
    // Called only for its exception: the description is dropped, and the parser's message becomes
    // the answer.
    try {
        faults_in_effect();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return std::nullopt;
}

std::string faults_in_effect() {
    const char* setting = std::getenv(ble::sim::kFaultsEnv);
    // Only an unset variable gives "none" directly; one set to an empty text still goes through
    // the parser.
    return setting ? ble::sim::describe_faults(ble::sim::parse_scenario_faults(setting)) : "none";
}

}  // namespace kelvana
