#pragma once
// Named sets of simulated sensors, and the platform setting that selects one.
//
// KELVANA_SIM_SCENARIO names the scenario the platform's central simulates:
//   "headband"         one ZAQ EEG/ECG headband
//   "headband-rfstar"  one RFSTAR EEG/ECG headband (universal stream)
//   "armband"          one ZAQ EMG/IMU/gesture armband (concatenated notifications)
//   "mixed"            one of each of the three
//   "empty"            a radio that hears nothing
// Unset, the platform has no radio to offer and scans find nothing; an unknown name is
// refused (platform_central). The scenarios' sensors
// start their streams with their family's start timing (SensorProfile::link_start_timing),
// its connection-event phases drawn from the seed.
//
// KELVANA_SIM_FAULTS, optional, applies faults to every sensor of the scenario: a
// comma-separated list of key=value among loss, duplicate, reorder, corrupt (rates 0..1),
// seed (of those and of the phases), first_packet_delay_ms and mtu, e.g. "loss=0.01,seed=7". Link faults, for every
// sensor or, written key@ADDRESS, for one: connect_hang=1, reconnect_hang=1 (every connect after
// the first link), connect_delay_ms, start_delay_ms (a stream start's first package comes this
// much later), start_stall_ms=MS[/KEEP] (the link stalls at a stream start: the sensor keeps its
// first KEEP data notifications, or all, drops the rest, and sends them when it ends), drop_after_connect_ms
// (0: inside the connect), drop_on_write (1 = first write), drop_on_notification (the sensor's
// Nth data notification, counted over its links: one drop), silent_link_loss=1,
// disconnect_hang=1, conn_params=interval/latency/timeout[/mtu] (a link that reports its
// parameters). A malformed entry (no "=", an unknown key, a value that is not a number or
// out of its range, an ADDRESS that is not six hex pairs joined by ':') is refused.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ble/central/central.h"
#include "ble/sim/sim_radio.h"

namespace ble::sim {

inline constexpr const char* kScenarioEnv = "KELVANA_SIM_SCENARIO";
inline constexpr const char* kFaultsEnv = "KELVANA_SIM_FAULTS";

struct ScenarioFaults {
    RandomFaults random;
    std::chrono::milliseconds first_packet_delay{0};
    std::optional<int> mtu;
    LinkFaults link;                                 // every sensor
    std::map<std::string, LinkFaults> link_by_address;  // one sensor each, instead of `link`
};
// Throws std::invalid_argument naming the first malformed entry.
ScenarioFaults parse_scenario_faults(std::string_view text);
// The keys KELVANA_SIM_FAULTS takes, random faults first, then link faults.
std::vector<std::string_view> fault_key_names();
// The link faults among them: the keys that also take the key@ADDRESS form.
std::vector<std::string_view> link_fault_key_names();
// A key with what it takes, for help texts: "loss=0..1", "connect_hang=1"; empty for a
// name that is no key.
std::string fault_key_form(std::string_view key);
// The faults in the setting's own form ("loss=0.01,seed=7"), or "none".
std::string describe_faults(const ScenarioFaults& faults);
void apply_faults(SimRadio& radio, const ScenarioFaults& faults);

std::vector<std::string_view> scenario_names();
// Throws std::invalid_argument for a name that is not a scenario.
std::shared_ptr<SimRadio> make_scenario(std::string_view name, std::shared_ptr<SimClock> clock);

// The central the platform offers: the scenario named by KELVANA_SIM_SCENARIO with
// its clock paced in real time, or NullCentral when the variable is unset or empty.
// An unknown name, or a malformed KELVANA_SIM_FAULTS, throws std::invalid_argument saying
// so, rather than simulate something else or nothing.
std::shared_ptr<ble::Central> platform_central();

}  // namespace ble::sim
