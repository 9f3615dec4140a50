#pragma once
// Options and settings several subcommands share, checked the same way everywhere.
#include <optional>
#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace kelvana {

// For --capture-dir: makes `dir` when missing; why it cannot take the captures, absent when it can.
std::optional<std::string> capture_dir_problem(const std::string& dir);

// --log-dir on a command that runs the kit. Without it the tool writes no log files (main
// switches the kit's file output off).
void add_log_dir_option(CLI::App& command, std::string& dir);

// Before the kit starts: its logs go to `dir` (nothing changes when empty). Prints where
// they go; false (after saying why) when `dir` cannot hold them.
bool apply_log_dir(const std::string& command, const std::string& dir);

// For commands that use the radio: refuses (exit code kExitUsage, after saying why) a
// simulation setting that cannot be used; absent when the command may go on.
std::optional<int> refuse_bad_sim_setting(const std::string& command);

}  // namespace kelvana
