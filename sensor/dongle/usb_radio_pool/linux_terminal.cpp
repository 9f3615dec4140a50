/*
 * Runs the setup script under sudo in a terminal window and learns its exit status from a file.
 * _linux_terminal_argv finds an installed terminal and wraps the shell line built by
 * terminal_inner_command; _run_linux_setup_in_terminal then starts it and blocks, polling until
 * the file appears, the window's process ends or a time limit passes. Both must be given the same
 * rc path, or the wait never sees the result.
 */
#include "sensor/dongle/usb_radio_pool/linux_terminal.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace sensor::usb_radio_pool {

namespace fs = std::filesystem;

std::string shell_quote(std::string_view text) {
    const auto safe = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_%+=:,./-@").find(c) != std::string_view::npos;
    };
    // Empty text is not plain: it becomes '' so that the shell still sees an argument there.
    bool plain = !text.empty();
    for (char c : text) plain = plain && safe(c);
    if (plain) return std::string(text);
    std::string out = "'";
    for (char c : text) {
        // A single-quoted string cannot contain its own quote, so the quote is closed, an
        // apostrophe is added in double quotes and a new quote is opened: it's becomes 'it'"'"'s'.
        if (c == '\'') out += "'\"'\"'";
        else out += c;
    }
    return out + "'";
}

bool _has_controlling_terminal() {
#if defined(_WIN32)
    return false;
#else
    // Opening /dev/tty fails when the process has no controlling terminal, and unlike a test of
    // standard input it still works when the streams are redirected. O_NOCTTY keeps the probe from
    // acquiring a terminal.
    const int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
#endif
}

std::string terminal_inner_command(const std::string& script, const std::string& rc_path) {
    // `$?` is saved first, since the next command would overwrite it. The semicolons carry on
    // after a failure, so a refused password also writes a status. The file is written before the
    // prompt, so the waiting side need not wait for Enter.
    return "sudo sh " + shell_quote(script) + "; rc=$?; echo $rc > " + shell_quote(rc_path) +
           "; echo; echo 'Press Enter to close this window...'; read dummy";
}

namespace {

enum class ArgStyle { Separate, OneWord };
// `flag` is the option after which the terminal expects the command, and `style` says whether that
// command is passed as separate arguments or as one string.
struct TerminalRow {
    const char* program;
    const char* flag;
    ArgStyle style;
    bool factory;
};
// The order is the order of preference, as the search stops at the first program it finds.
constexpr std::array<TerminalRow, 7> TERMINALS{{
    {"x-terminal-emulator", "-e", ArgStyle::Separate, false},
    {"gnome-terminal", "--", ArgStyle::Separate, true},
    {"konsole", "-e", ArgStyle::Separate, false},
    {"xfce4-terminal", "-x", ArgStyle::Separate, false},
    {"mate-terminal", "-x", ArgStyle::Separate, true},
    {"lxterminal", "-e", ArgStyle::OneWord, false},  // takes the whole command as one argument
    {"xterm", "-e", ArgStyle::Separate, false},
}};

// The shell creates the file a moment before it writes the status: an empty read is
// retried a few times before it counts.
constexpr int EMPTY_RC_READS = 4;

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream content;
    // For an empty file this sets a failure bit on `content`, not on `in`, so the result is an
    // empty string. Nullopt is kept for a file that cannot be read, which the caller does not
    // retry.
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return content.str();
}

// Whatever is not one whole number counts as failure: "0\n" gives 0, while "", "12x" and a missing
// file give 1.
int parse_status(const std::optional<std::string>& content) {
    if (!content) return 1;
    std::string_view text = *content;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    if (text.empty()) return 1;
    if (text.front() == '+') text.remove_prefix(1);
    int status = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), status);
    if (ec != std::errc() || end != text.data() + text.size()) return 1;
    return status;
}

bool rc_file_exists(const fs::path& rc_path) {
    // The error_code overload does not throw; a failed check reads as "not there yet" and polling
    // goes on.
    std::error_code ec;
    return fs::is_regular_file(rc_path, ec);
}

}  // namespace

std::optional<TerminalCommand> _linux_terminal_argv(const std::string& script, const std::string& rc_path,
                                                    const std::optional<std::string>& path_variable) {
    const std::string inner = terminal_inner_command(script, rc_path);
    for (const auto& row : TERMINALS) {
        auto program = find_program(row.program, path_variable);
        if (!program) continue;
        TerminalCommand command{{program->string(), row.flag}, row.factory};
        if (row.style == ArgStyle::OneWord) {
            // The inner command already contains quoted paths and is quoted once more, so that it
            // is still a single argument to sh after the terminal has split the string.
            command.argv.push_back("sh -c " + shell_quote(inner));
        } else {
            command.argv.insert(command.argv.end(), {"sh", "-c", inner});
        }
        return command;
    }
    return std::nullopt;
}

std::pair<bool, std::string> _run_linux_setup_in_terminal(const SetupHost& host, const TerminalCommand& command,
                                                          const fs::path& rc_path, const TerminalTimings& timings) {
    std::error_code ignored;
    fs::remove(rc_path, ignored);  // a result of an earlier run is never taken
    std::unique_ptr<ChildProcess> child;
    try {
        child = host.runner->start_detached(command.argv);
    } catch (const std::exception& e) {
        return {false, std::string("failed to open terminal for dongle setup: ") + e.what()};
    }
    const auto start = host.clock.now();
    while (!rc_file_exists(rc_path)) {
        // For an ordinary terminal the end of its process means the window is gone. A factory
        // terminal may exit while its window is open, so only an early failure counts: with the
        // default timings exit 1 after 0.3 s is an error, but exit 1 after 5 s, or exit 0 at any
        // time, keeps the wait going.
        if (auto status = child->poll()) {
            // The window may have written its result just before it closed.
            if (rc_file_exists(rc_path)) break;
            if (!command.factory) return {false, "dongle setup cancelled (terminal window closed)"};
            if (host.clock.now() - start < timings.factory_early_exit && *status != 0)
                return {false, "failed to open terminal for dongle setup (exit " + std::to_string(*status) + ")"};
        }
        // Only factory terminals have a limit; an ordinary one is waited for as long as its
        // process lives.
        if (command.factory && host.clock.now() - start > timings.factory_timeout)
            return {false, "dongle setup timed out waiting for the terminal window"};
        host.clock.sleep(timings.poll_interval);
    }
    auto content = read_file(rc_path);
    // At most three more reads follow the first, about 0.9 s in all at the default interval.
    for (int attempt = 1; attempt < EMPTY_RC_READS && content && content->find_first_not_of(" \t\r\n") == std::string::npos;
         ++attempt) {
        host.clock.sleep(timings.poll_interval);
        content = read_file(rc_path);
    }
    const int status = parse_status(content);
    fs::remove(rc_path, ignored);
    if (status == 0) return {true, ""};
    return {false, "dongle setup script failed (exit " + std::to_string(status) + ")"};
}

fs::path make_private_rc_file_path(const fs::path& temp_dir) {
#if defined(_WIN32)
    return temp_dir / "sensor_dongle_setup_rc";
#else
    std::string pattern = (temp_dir / "kelvana_dongle_setup_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `pattern` then holds the real name. The
    // directory has mode 0700, which keeps other users from planting or changing the result file.
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "cannot create a private directory in " + temp_dir.string());
    return fs::path(pattern) / ("sensor_dongle_setup_rc_" + std::to_string(::getuid()) + "_" + std::to_string(::getpid()));
#endif
}

}  // namespace sensor::usb_radio_pool
