/*
 * Picks a way to run the udev script as root and reports the outcome as a flag and a message.
 * _setup_dongle_linux takes the first route the environment allows, and that choice is final: a
 * failure is returned, not followed by the next route. The direct routes go through
 * _run_linux_setup, which waits for the command and captures its output, while the terminal window
 * hands back only an exit status.
 */
#include "sensor/dongle/usb_radio_pool/linux_udev_setup.h"

#include "kelvana/trace_log.h"
#include "sensor/dongle/usb_radio_pool/linux_terminal.h"
#include "sensor/dongle/usb_radio_pool/text_codec.h"
#include "sensor/dongle/usb_radio_pool/usb_ids.h"

namespace sensor::usb_radio_pool {

namespace fs = std::filesystem;

std::pair<bool, std::string> _run_linux_setup(const SetupHost& host, const std::vector<std::string>& cmd) {
    ProcessOutput output;
    try {
        output = host.runner->run_captured(cmd);
    } catch (const std::exception& e) {
        return {false, std::string("failed to launch dongle setup: ") + e.what()};
    }
    if (output.exit_code == 0) return {true, ""};
    std::string message = "dongle setup script failed (exit " + std::to_string(output.exit_code) + ")";
    // The streams are joined with the error text first, not in the order they were written.
    const std::string kept = trimmed_tail(output.err + output.out, SETUP_OUTPUT_TAIL_CHARS);
    if (!kept.empty()) message += ": " + kept;
    return {false, message};
}

std::pair<bool, std::string> _setup_dongle_linux(const SetupHost& host) {
    const std::string script = (host.tools_dir / UDEV_SETUP_SCRIPT).string();
    std::error_code ec;
    if (!fs::is_regular_file(script, ec)) return {false, "dongle setup script not found: " + script};

    // Root already (containers, minimal systems without sudo).
    if (host.is_root()) return _run_linux_setup(host, {"sh", script});
    // From a shell: sudo asks on the terminal itself, even on a graphical desktop.
    if (host.has_controlling_terminal()) return _run_linux_setup(host, {"sudo", "sh", script});

    // A variable that is set but empty counts as not set.
    const auto set = [&](const char* name) {
        auto value = host.getenv(name);
        return value && !value->empty();
    };
    if (set("DISPLAY") || set("WAYLAND_DISPLAY")) {
        // Asked for once, because the window's command and the wait must use the same file.
        const fs::path rc_path = host.rc_file_path();
        const auto path_variable = host.getenv("PATH");
        if (auto terminal = _linux_terminal_argv(script, rc_path.string(), path_variable)) {
            TraceLog::i(TAG, "Opening terminal window for dongle setup: " + terminal->argv.front());
            return _run_linux_setup_in_terminal(host, *terminal, rc_path);
        }
        // Reached only when no terminal from the table is installed.
        if (auto pkexec = find_program("pkexec", path_variable)) return _run_linux_setup(host, {pkexec->string(), "sh", script});
    }
    // Without a terminal sudo normally fails; its own words then reach the caller.
    return _run_linux_setup(host, {"sudo", "sh", script});
}

}  // namespace sensor::usb_radio_pool
