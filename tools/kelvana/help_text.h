#pragma once
// The tool's help beyond each option's own line: the simulated sensors, log files and what
// each command's exit codes mean there.
#include <string>

namespace kelvana {

// The simulation settings (KELVANA_SIM_SCENARIO, KELVANA_SIM_FAULTS).
std::string simulation_help();

// The tool's help footer: simulation, log files, and the exit codes every command shares.
std::string tool_help_footer();

// The exit codes `command` can end with, and what each means for it.
std::string command_exit_code_help(const std::string& command);

}  // namespace kelvana
