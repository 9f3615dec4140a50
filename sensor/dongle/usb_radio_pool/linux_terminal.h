#pragma once
// Root rights through a terminal window, for a kit started from a desktop launcher:
// without a controlling terminal sudo has nowhere to ask for the password, so a
// terminal emulator runs sudo and the setup script, and the script's status comes back
// through a small result file (terminal programs differ in when their own process ends).
#include "sensor/dongle/usb_radio_pool/setup_host.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sensor::usb_radio_pool {

// One word for a POSIX shell: unchanged when it is made only of letters, digits and
// "_%+=:,./-@", otherwise single-quoted with each inner quote written as '"'"'.
std::string shell_quote(std::string_view text);

// sudo could ask for a password on /dev/tty.
bool _has_controlling_terminal();

// The command the terminal window runs: sudo on the script, its status into the rc file,
// then a prompt that keeps the window open until Enter.
std::string terminal_inner_command(const std::string& script, const std::string& rc_path);

struct TerminalCommand {
    std::vector<std::string> argv;
    bool factory = false;  // the program returns at once and a D-Bus server opens the window
};
// The first installed terminal of the kit's table (looked up on `path_variable`).
std::optional<TerminalCommand> _linux_terminal_argv(const std::string& script, const std::string& rc_path,
                                                    const std::optional<std::string>& path_variable);

struct TerminalTimings {
    std::chrono::milliseconds poll_interval{300};
    // A factory terminal's own process says nothing about the window, so it has a limit.
    std::chrono::milliseconds factory_timeout{std::chrono::seconds(600)};
    // A factory terminal failing this soon never opened its window.
    std::chrono::milliseconds factory_early_exit{std::chrono::seconds(2)};
};

// Runs the window and waits for the rc file; (true, "") or (false, message).
std::pair<bool, std::string> _run_linux_setup_in_terminal(const SetupHost& host, const TerminalCommand& command,
                                                          const std::filesystem::path& rc_path,
                                                          const TerminalTimings& timings = {});

// A fresh directory of this user only (mkdtemp) under `temp_dir`, and in it the rc file
// name "sensor_dongle_setup_rc_<real uid>_<pid>".
std::filesystem::path make_private_rc_file_path(const std::filesystem::path& temp_dir);

}  // namespace sensor::usb_radio_pool
