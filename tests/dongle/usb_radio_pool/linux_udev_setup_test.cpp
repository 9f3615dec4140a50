/*
 * Exercises the Linux dongle setup from the choice of a way to root, through the script run and
 * the terminal window, to the udev rules the shipped script writes. Tests that launch real
 * processes use a PATH of small fake programs that log their calls, so the log shows which route
 * was taken and with what arguments. Tests of waiting use a fake clock and a scripted child
 * instead. In the terminal route the window's shell hands the script's exit status back through an
 * rc file, which the waiting code polls alongside the terminal process itself.
 */
#include "sensor/dongle/usb_radio_pool/linux_udev_setup.h"

#include "sensor/dongle/usb_radio_pool/linux_terminal.h"
#include "tests/dongle/usb_radio_pool/fake_host.h"
#include "tests/dongle/usb_radio_pool/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace sensor::usb_radio_pool {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A file that cannot be opened gives an empty list, so a log that no program has written to reads
// as no calls.
std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A folder of fake programs that is the whole PATH: each fake writes one line naming
// itself and its arguments into the log, then does what the real one would.
class FakePrograms {
public:
    FakePrograms() : _path_env("PATH", _dir.path().string()), _log_env("KELVANA_FAKE_LOG", log().string()) {
        // With PATH reduced to this one folder, "sh" would not be found without the link. Fake
        // bodies and test commands can otherwise rely only on shell builtins such as echo, exec
        // and printf.
        fs::create_symlink("/bin/sh", _dir.path() / "sh");
    }
    void add(const std::string& name, const std::string& body) {
        const fs::path file = _dir.path() / name;
        // The kernel starts the fake through its "#!" line and passes the path it was found under,
        // so "$0" is the full path in this folder. That is why expected log lines are built with
        // bin().
        write_file(file, "#!/bin/sh\necho \"$0 $*\" >> \"$KELVANA_FAKE_LOG\"\n" + body + "\n");
        fs::permissions(file, fs::perms::owner_all);
    }
    // exec replaces the fake with its arguments, so the exit status of the wrapped command becomes
    // the status of sudo, and the caller sees the script's own result.
    void add_sudo() { add("sudo", "exec \"$@\""); }
    void add_pkexec() { add("pkexec", "exec \"$@\""); }
    // A terminal that runs its command at once, without a keyboard to wait on.
    void add_terminal(const std::string& name) { add(name, "shift\nexec \"$@\" </dev/null"); }
    fs::path bin(const std::string& name) const { return _dir.path() / name; }
    fs::path log() const { return _dir.path() / "calls.log"; }
    std::vector<std::string> calls() const { return read_lines(log()); }
    std::string path_variable() const { return _dir.path().string(); }

private:
    // Must stay the first member: both environment guards are built from this folder's path, and
    // members are initialised in declaration order.
    TempDir _dir;
    ScopedEnv _path_env;
    ScopedEnv _log_env;
};

// A host with the real process runner and a setup script whose folder name needs quoting.
struct RealLinuxHost : FakeHost {
    FakePrograms programs;
    // The space and the apostrophe make any missing or doubled quoting in a shell command break
    // the script path, which the logged "$0" would then show.
    fs::path tools_dir = tools.path() / "kit's tools";
    fs::path script = tools_dir / "setup_dongle_udev.sh";

    RealLinuxHost() : FakeHost("linux") {
        write_file(script, "echo \"script $0\" >> \"$KELVANA_FAKE_LOG\"\nexit ${SCRIPT_STATUS:-0}\n");
        // The host has its own view of the environment, separate from the process variable that
        // FakePrograms sets. Both have to name the same folder, or the lookup of a terminal and
        // the real launch would disagree about what is installed.
        env["PATH"] = programs.path_variable();
    }
    SetupHost host() {
        // Starts from the fake host and swaps in only what real processes need: the script folder,
        // the real runner, and a clock that truly sleeps, since a child makes no progress on fake
        // time.
        SetupHost h = FakeHost::host();
        h.tools_dir = tools_dir;
        h.runner = system_process_runner();
        h.clock = {[] { return std::chrono::steady_clock::now(); },
                   [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
        return h;
    }
};

// Each row describes a machine and the chain of programs expected on it. Root runs the script
// directly, a tty takes sudo even when a display exists, and a desktop without a tty prefers a
// terminal window, then pkexec, then plain sudo.
TEST(LinuxUdevSetup, WaysToRoot) {
    struct Row {
        const char* name;
        bool root;
        bool tty;
        std::optional<std::string> display;
        std::optional<std::string> wayland;
        std::vector<std::string> programs;  // besides sh
        std::vector<std::string> calls;     // program names; "script" is the setup script
    };
    const std::vector<Row> rows = {
        {"root without sudo", true, false, std::nullopt, std::nullopt, {}, {"script"}},
        {"root with a display", true, true, ":0", std::nullopt, {"sudo", "x-terminal-emulator"}, {"script"}},
        {"terminal before display", false, true, ":0", std::nullopt, {"sudo", "x-terminal-emulator"}, {"sudo", "script"}},
        {"desktop: terminal window", false, false, ":0", std::nullopt, {"sudo", "x-terminal-emulator", "xterm"},
         {"x-terminal-emulator", "sudo", "script"}},
        {"wayland: pkexec without terminals", false, false, std::nullopt, "wayland-0", {"sudo", "pkexec"}, {"pkexec", "script"}},
        {"empty display counts as none", false, false, "", std::nullopt, {"sudo", "pkexec"}, {"sudo", "script"}},
        {"display without terminal or pkexec", false, false, ":0", std::nullopt, {"sudo"}, {"sudo", "script"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        RealLinuxHost fake;
        fake.root = row.root;
        fake.tty = row.tty;
        // An absent optional leaves the variable unset, while an empty string sets it to nothing.
        // The row with the empty display needs that difference, and expects sudo although pkexec
        // is installed.
        if (row.display) fake.env["DISPLAY"] = *row.display;
        if (row.wayland) fake.env["WAYLAND_DISPLAY"] = *row.wayland;
        for (const auto& p : row.programs) {
            if (p == "sudo") fake.programs.add_sudo();
            else if (p == "pkexec") fake.programs.add_pkexec();
            else fake.programs.add_terminal(p);
        }
        EXPECT_EQ(_setup_dongle_linux(fake.host()), std::make_pair(true, std::string()));

        const std::string script = fake.script.string();
        const std::string rc = (fake.temp.path() / "rc").string();
        std::vector<std::string> expected;
        // Turns the short names into full log lines. The terminal's line holds the inner command
        // with its quoting intact, because it arrives as one argument. The sudo line below it has
        // the bare script path, because the window's shell has already removed the quotes.
        for (const auto& call : row.calls) {
            if (call == "script") expected.push_back("script " + script);
            else if (call == "x-terminal-emulator")
                expected.push_back(fake.programs.bin(call).string() + " -e sh -c " + terminal_inner_command(script, rc));
            else expected.push_back(fake.programs.bin(call).string() + " sh " + script);
        }
        EXPECT_THAT(fake.programs.calls(), ElementsAreArray(expected));
        // Only the terminal route announces itself in the log; the other routes must stay silent.
        if (row.calls.front() == "x-terminal-emulator") {
            EXPECT_THAT(log.lines(), ElementsAre(std::make_pair(
                                         LEVEL_INFO, "Opening terminal window for dongle setup: " +
                                                         fake.programs.bin("x-terminal-emulator").string())));
            EXPECT_FALSE(fs::exists(rc));  // read and removed
        } else {
            EXPECT_THAT(log.lines(), IsEmpty());
        }
    }
}

// Runs commands through the real runner to pin down the failure text: the exit code, then standard
// error, then standard output, with surrounding newlines trimmed and only the tail kept.
TEST(LinuxUdevSetup, ScriptOutcomes) {
    struct Row {
        const char* name;
        std::string command;
        std::pair<bool, std::string> result;
    };
    std::string long_text;
    // 5000 letters followed by two newlines must yield the last 1000 letters, substr(4000). The
    // trim therefore has to come before the cut: cutting the 5002 characters first would leave
    // only 998 letters once the newlines were gone.
    for (int i = 0; i < 5000; ++i) long_text += static_cast<char>('a' + i % 26);
    const std::vector<Row> rows = {
        {"success drops the output", "echo lots of text; exit 0", {true, ""}},
        {"failure without output", "exit 3", {false, "dongle setup script failed (exit 3)"}},
        {"standard error first, then standard output", "echo out; echo err >&2; exit 2",
         {false, "dongle setup script failed (exit 2): err\nout"}},
        {"only the end of a long output", "printf '" + long_text + "\\n\\n'; exit 1",
         {false, "dongle setup script failed (exit 1): " + long_text.substr(4000)}},
        {"ended by a signal", "kill -9 $$", {false, "dongle setup script failed (exit 137)"}},
    };
    // The signal row expects the shell's convention of 128 plus the signal number, so kill -9 is
    // reported as 137 rather than as a negative or zero status.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RealLinuxHost fake;
        EXPECT_EQ(_run_linux_setup(fake.host(), {"sh", "-c", row.command}), row.result);
    }
}

TEST(LinuxUdevSetup, FailuresBeforeTheScriptRuns) {
    {
        FakeHost fake("linux");  // no script in the tools folder
        // As root no helper program is needed, so the missing script is the only thing that can
        // fail here.
        fake.root = true;
        EXPECT_EQ(_setup_dongle_linux(fake.host()),
                  std::make_pair(false, "dongle setup script not found: " + (fake.tools.path() / "setup_dongle_udev.sh").string()));
        fs::create_directories(fake.tools.path() / "setup_dongle_udev.sh");  // a directory is no script either
        EXPECT_FALSE(_setup_dongle_linux(fake.host()).first);
        // The script is checked before anything is launched, so neither call may reach the runner.
        EXPECT_THAT(fake.runner->runs, IsEmpty());
    }
    {
        RealLinuxHost fake;  // sudo is not installed
        // The tty selects the sudo route, and PATH holds nothing but sh, so the launch itself
        // fails.
        fake.tty = true;
        const auto [ok, message] = _setup_dongle_linux(fake.host());
        EXPECT_FALSE(ok);
        EXPECT_THAT(message, StartsWith("failed to launch dongle setup: "));
        // The reason after the prefix comes from the system and its wording may vary, so the test
        // asks only that there is one.
        EXPECT_GT(message.size(), std::string("failed to launch dongle setup: ").size());
    }
}

TEST(LinuxTerminal, ShellQuoting) {
    // Words made only of letters, digits and a short list of harmless signs stay bare. The empty
    // word needs '' or it would vanish from the command. An apostrophe closes the quotes, appears
    // inside double quotes, and reopens them. Bytes outside ASCII are quoted as well.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "''"},
        {"/opt/kit/tools/setup_dongle_udev.sh", "/opt/kit/tools/setup_dongle_udev.sh"},
        {"_%+=:,./-@09azAZ", "_%+=:,./-@09azAZ"},
        {"a b", "'a b'"},
        {"it's", "'it'\"'\"'s'"},
        {"$(reboot)", "'$(reboot)'"},
        {"caf\xC3\xA9", "'caf\xC3\xA9'"},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(shell_quote(text), quoted) << text;

    // The shell turns every quoted word back into the text.
    auto runner = system_process_runner();
    for (const std::string text : {"", "it's a 'test'", "$HOME `id` \"q\" \\ ; | & *", "line\nbreak", "''''"}) {
        // printf '%s' adds no newline and interprets nothing in its argument, so the output equals
        // the text only if quoting kept every character, including the line break.
        const auto output = runner->run_captured({"/bin/sh", "-c", "printf '%s' " + shell_quote(text)});
        EXPECT_EQ(output.out, text);
    }
}

TEST(LinuxTerminal, TerminalChoice) {
    const std::string script = "/opt/kit's tools/setup_dongle_udev.sh";
    const std::string rc = "/tmp/kelvana_dongle_setup_abc/sensor_dongle_setup_rc_1000_42";
    const std::string inner = terminal_inner_command(script, rc);
    // The status is saved in rc straight after sudo, since the next command would overwrite $?. It
    // is written to the file before the prompt, so the result can be read while the window still
    // waits for Enter.
    EXPECT_EQ(inner,
              "sudo sh '/opt/kit'\"'\"'s tools/setup_dongle_udev.sh'; rc=$?; echo $rc > "
              "/tmp/kelvana_dongle_setup_abc/sensor_dongle_setup_rc_1000_42; echo; echo 'Press Enter to close this "
              "window...'; read dummy");

    struct Row {
        std::vector<std::string> installed;
        std::string chosen;
        std::vector<std::string> args;
        bool factory;
    };
    // Every row also offers xterm, which is chosen only when it stands alone. The terminals differ
    // in the option that introduces a command, and lxterminal takes the whole command as one word,
    // so the inner command is quoted a second time. The last field marks launchers whose own exit
    // says nothing about the window.
    const std::vector<Row> rows = {
        {{"xterm", "x-terminal-emulator"}, "x-terminal-emulator", {"-e", "sh", "-c", inner}, false},
        {{"xterm", "gnome-terminal"}, "gnome-terminal", {"--", "sh", "-c", inner}, true},
        {{"xterm", "konsole"}, "konsole", {"-e", "sh", "-c", inner}, false},
        {{"xterm", "xfce4-terminal"}, "xfce4-terminal", {"-x", "sh", "-c", inner}, false},
        {{"xterm", "mate-terminal"}, "mate-terminal", {"-x", "sh", "-c", inner}, true},
        {{"xterm", "lxterminal"}, "lxterminal", {"-e", "sh -c " + shell_quote(inner)}, false},
        {{"xterm"}, "xterm", {"-e", "sh", "-c", inner}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.chosen);
        TempDir first, second;
        for (const auto& name : row.installed) {
            write_file(second.path() / name, "#!/bin/sh\n");
            fs::permissions(second.path() / name, fs::perms::owner_all);
        }
        // Not executable: skipped in favour of the next directory.
        write_file(first.path() / row.chosen, "");
        const auto command = _linux_terminal_argv(script, rc, first.path().string() + ":" + second.path().string());
        ASSERT_TRUE(command);
        // The chosen path must lie in the second folder, as the first holds a file of the right
        // name without execute permission.
        std::vector<std::string> expected{(second.path() / row.chosen).string()};
        expected.insert(expected.end(), row.args.begin(), row.args.end());
        EXPECT_EQ(command->argv, expected);
        EXPECT_EQ(command->factory, row.factory);
    }
    TempDir empty;
    // A PATH with no terminal in it and no PATH at all both give an empty result instead of an
    // error.
    EXPECT_EQ(_linux_terminal_argv(script, rc, empty.path().string()), std::nullopt);
    EXPECT_EQ(_linux_terminal_argv(script, rc, std::nullopt), std::nullopt);
}

// The lxterminal form survives two shells: its single argument runs the script intact.
TEST(LinuxTerminal, OneWordTerminalCommandRunsTheScriptIntact) {
    LogCapture log;
    RealLinuxHost fake;
    fake.env["DISPLAY"] = ":0";
    fake.programs.add_sudo();
    // Mimics a terminal that hands its single argument to a shell: that shell strips the outer
    // quotes, and the sh it starts then parses the inner command.
    fake.programs.add("lxterminal", "shift\nexec sh -c \"$1\" </dev/null");
    EXPECT_EQ(_setup_dongle_linux(fake.host()), std::make_pair(true, std::string()));
    // The last two entries show the script path with its space and apostrophe unchanged after both
    // rounds of parsing.
    EXPECT_THAT(fake.programs.calls(), ElementsAre(StartsWith(fake.programs.bin("lxterminal").string() + " -e sh -c '"),
                                                   fake.programs.bin("sudo").string() + " sh " + fake.script.string(),
                                                   "script " + fake.script.string()));
}

// A child whose end is scripted on the fake clock.
class ScriptedChild final : public ChildProcess {
public:
    // Without an exit time the child runs forever, like a window left open. The clock is held by
    // reference and has to outlive the child.
    ScriptedChild(FakeClock& clock, std::optional<std::chrono::milliseconds> exit_at, int status, std::function<void()> on_exit)
        : _clock(clock), _exit_at(exit_at), _status(status), _on_exit(std::move(on_exit)) {}
    std::optional<int> poll() override {
        if (!_exit_at || _clock.elapsed() < *_exit_at) return std::nullopt;
        // The callback runs before the status is returned, so its effects are in place when the
        // caller learns of the exit. Exchanging it for null first makes it run once, however often
        // poll is called.
        if (_on_exit) std::exchange(_on_exit, nullptr)();
        return _status;
    }

private:
    FakeClock& _clock;
    std::optional<std::chrono::milliseconds> _exit_at;
    int _status;
    std::function<void()> _on_exit;
};

// Covers the two sources of an answer, the rc file and the terminal process. For an ordinary
// terminal, an exit without a file means the user closed the window. For a factory, an exit counts
// only if it is a failure within the first 2 s.
TEST(LinuxTerminal, WaitingForTheWindowsResult) {
    using namespace std::chrono_literals;
    using std::chrono::milliseconds;
    struct Row {
        const char* name;
        bool factory;
        std::optional<milliseconds> exit_at;
        int exit_status;
        std::optional<milliseconds> rc_at;  // when the window writes the rc file
        std::string rc_content;
        std::pair<bool, std::string> result;
        bool rc_on_exit = false;            // the window writes the rc file just as it closes
    };
    // The factory rows bracket the limit: status 1 at 500 ms is an error, while status 1 at 3 s is
    // ignored and the "0" written at 10 s decides. A file that is empty or holds no number is
    // treated as exit 1, never as success.
    const std::vector<Row> rows = {
        {"factory returns at once, window answers after 20 s", true, 0ms, 0, 20s, "0\n", {true, ""}},
        {"factory fails within 2 s", true, 500ms, 1, std::nullopt, "", {false, "failed to open terminal for dongle setup (exit 1)"}},
        {"factory failing after 2 s is passed over", true, 3s, 1, 10s, "0\n", {true, ""}},
        {"window answers with a failure", false, std::nullopt, 0, 5s, "3\n", {false, "dongle setup script failed (exit 3)"}},
        {"window closed before the script ended", false, 1s, 0, std::nullopt, "", {false, "dongle setup cancelled (terminal window closed)"}},
        {"rc file without a number", false, std::nullopt, 0, 1s, "abc", {false, "dongle setup script failed (exit 1)"}},
        {"rc file that stays empty", false, std::nullopt, 0, 1s, "", {false, "dongle setup script failed (exit 1)"}},
        {"window writes its result as it closes", false, 2s, 0, std::nullopt, "0\n", {true, ""}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeHost fake("linux");
        const fs::path rc = fake.temp.path() / "rc";
        // The window's write is tied to the sleeps of the waiting loop, so a 20 s answer arrives
        // after enough fake sleeps. The existence check keeps the file from being written again on
        // each later sleep.
        fake.clock.after_sleep = [&](milliseconds elapsed) {
            if (row.rc_at && elapsed >= *row.rc_at && !fs::exists(rc)) write_file(rc, row.rc_content);
        };
        fake.runner->on_start = [&](const auto&) {
            // Here the file appears during the very poll that reports the exit. A look at the file
            // made before that poll has missed it, so the code must look once more before calling
            // the setup cancelled.
            auto on_exit = row.rc_on_exit ? std::function<void()>([&] { write_file(rc, row.rc_content); }) : nullptr;
            return std::make_unique<ScriptedChild>(fake.clock, row.exit_at, row.exit_status, on_exit);
        };
        EXPECT_EQ(_run_linux_setup_in_terminal(fake.host(), {{"/usr/bin/term"}, row.factory}, rc), row.result);
        // A successful result must have removed its file; nothing is asked about the file after a
        // failure.
        EXPECT_FALSE(fs::exists(rc) && row.result.first);
    }
}

TEST(LinuxTerminal, ResultWrittenJustAfterTheFileAppearsIsStillRead) {
    using namespace std::chrono_literals;
    FakeHost fake("linux");
    const fs::path rc = fake.temp.path() / "rc";
    // Counts sleeps once the file exists. The first sleep at or past 1 s creates it empty, and the
    // next one fills in "0". A reader that takes the empty file at face value would report exit 1,
    // so it has to wait and read again.
    int sleeps_after_creation = 0;
    fake.clock.after_sleep = [&](std::chrono::milliseconds elapsed) {
        if (elapsed >= 1s && !fs::exists(rc)) write_file(rc, "");  // the redirection made the file...
        else if (fs::exists(rc) && ++sleeps_after_creation == 1) write_file(rc, "0\n");  // ...then the status
    };
    fake.runner->on_start = [&](const auto&) { return std::make_unique<ScriptedChild>(fake.clock, std::nullopt, 0, nullptr); };
    EXPECT_EQ(_run_linux_setup_in_terminal(fake.host(), {{"/usr/bin/xterm"}, false}, rc), std::make_pair(true, std::string()));
}

TEST(LinuxTerminal, FactoryTerminalGivesUpAfterTenMinutes) {
    using namespace std::chrono_literals;
    FakeHost fake("linux");
    // The launcher ends at once with status 0 and no file ever appears. For a factory that is
    // normal, so only the time limit can end the wait.
    fake.runner->on_start = [&](const auto&) { return std::make_unique<ScriptedChild>(fake.clock, 0ms, 0, nullptr); };
    const auto result = _run_linux_setup_in_terminal(fake.host(), {{"/usr/bin/gnome-terminal"}, true}, fake.temp.path() / "rc");
    EXPECT_EQ(result, std::make_pair(false, std::string("dongle setup timed out waiting for the terminal window")));
    // The limit has to be passed, not merely reached, and the upper bound below also holds the
    // polling step to 300 ms at most.
    EXPECT_GT(fake.clock.elapsed(), 600s);
    EXPECT_LE(fake.clock.elapsed(), 600s + 300ms);  // the first check after the limit
}

TEST(LinuxTerminal, StaleResultIsRemovedAndLaunchFailureReported) {
    using namespace std::chrono_literals;
    FakeHost fake("linux");
    const fs::path rc = fake.temp.path() / "rc";
    write_file(rc, "0\n");  // left by an earlier run
    fake.runner->on_start = [&](const auto&) { return std::make_unique<ScriptedChild>(fake.clock, 0ms, 0, nullptr); };
    // The child exits at once and writes nothing, so the leftover "0" would be taken for success
    // if it were not deleted before the launch.
    EXPECT_EQ(_run_linux_setup_in_terminal(fake.host(), {{"/usr/bin/xterm"}, false}, rc),
              std::make_pair(false, std::string("dongle setup cancelled (terminal window closed)")));

    // The runner reports a failed launch by throwing. The exception must be turned into a result
    // that carries its text, not escape to the caller.
    fake.runner->on_start = [](const auto&) -> std::unique_ptr<ChildProcess> { throw LaunchError("Permission denied"); };
    EXPECT_EQ(_run_linux_setup_in_terminal(fake.host(), {{"/usr/bin/xterm"}, false}, rc),
              std::make_pair(false, std::string("failed to open terminal for dongle setup: Permission denied")));
}

TEST(LinuxTerminal, ResultFileLivesInAPrivateDirectory) {
    TempDir temp;
    // Another local user may own or link the old predictable name in the shared folder.
    const fs::path predictable =
        temp.path() / ("sensor_dongle_setup_rc_" + std::to_string(::getuid()) + "_" + std::to_string(::getpid()));
    fs::create_symlink("/etc/passwd", predictable);

    const fs::path rc = make_private_rc_file_path(temp.path());
    // The familiar name with user and process id is kept; what changes is the new directory
    // between it and the shared folder.
    EXPECT_EQ(rc.filename(), predictable.filename());
    EXPECT_EQ(rc.parent_path().parent_path(), temp.path());
    struct stat info {};
    // lstat does not follow links, so a link that points to a directory would fail the check
    // below.
    ASSERT_EQ(::lstat(rc.parent_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Only the owner may list, enter or write the directory, so other users cannot place or
    // replace the result file in it.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_NE(make_private_rc_file_path(temp.path()).parent_path(), rc.parent_path());  // fresh each time

    // One path for the whole process, in such a directory.
    const auto host = SetupHost::system();
    const fs::path process_rc = host.rc_file_path();
    // The script's shell and the waiting code must agree on one file, so repeated calls have to
    // return the same path although a new directory is made for each direct request above.
    EXPECT_EQ(host.rc_file_path(), process_rc);
    ASSERT_EQ(::lstat(process_rc.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_NE(process_rc.parent_path(), host.temp_dir);
    // remove deletes a directory only when it is empty, so this would throw if asking for the path
    // had already created the file.
    fs::remove(process_rc.parent_path());
}

}  // namespace
}  // namespace sensor::usb_radio_pool

namespace sensor::usb_radio_pool {
namespace {

// The shipped script, run against a scratch rules folder with a recording udevadm.
TEST(UdevSetupScript, InstallsRulesForEveryKnownModelAndTheBluetoothClass) {
    TempDir rules;
    TempDir bin;
    write_file(bin.path() / "udevadm", "#!/bin/sh\necho \"udevadm $*\" >> \"$KELVANA_FAKE_LOG\"\n");
    fs::permissions(bin.path() / "udevadm", fs::perms::owner_all);
    const fs::path calls = bin.path() / "calls.log";
    // The recording udevadm comes first and hides a real one, while the system folders still
    // supply the ordinary tools the script may call.
    ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    ScopedEnv log("KELVANA_FAKE_LOG", calls.string());
    // Sends the rules to a scratch folder, so the test neither needs root nor touches the
    // machine's own rules.
    ScopedEnv target("KELVANA_UDEV_RULES_DIR", rules.path().string());

    const std::string script = std::string(KELVANA_DONGLE_TOOLS_DIR) + "/setup_dongle_udev.sh";
    const auto output = system_process_runner()->run_captured({"sh", script});
    EXPECT_EQ(output.exit_code, 0) << output.err;

    std::ifstream in(rules.path() / "70-kelvana-usb-dongle.rules");
    std::stringstream content;
    content << in.rdbuf();
    // Walks the same table that the program uses, so adding a model there without a matching rule
    // in the script fails here.
    for (const auto& [vid, pid] : KNOWN_DONGLE_IDS) {
        char rule[160];
        // The ids are written as four lowercase hex digits with leading zeros, so 0x0001 becomes
        // "0001". udev compares attributes as text, and a rule with "1" would never match.
        std::snprintf(rule, sizeof rule, "ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\", MODE=\"0660\"", vid, pid);
        EXPECT_NE(content.str().find(rule), std::string::npos) << rule;
    }
    // This rule goes by the Bluetooth class triple instead of by id, and so reaches controllers
    // that are missing from the table.
    EXPECT_NE(content.str().find("ATTR{bDeviceClass}==\"e0\", ATTR{bDeviceSubClass}==\"01\", ATTR{bDeviceProtocol}==\"01\""),
              std::string::npos);
    // Mode 0644: everyone may read the rules, but only the owner may change them.
    EXPECT_EQ(fs::status(rules.path() / "70-kelvana-usb-dongle.rules").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // The order matters: the rules are reloaded before the add events are replayed, or devices
    // already plugged in would be handled under the old ones. Settling last lets those events
    // finish before the script returns.
    EXPECT_THAT(read_lines(calls), ElementsAre("udevadm control --reload-rules", "udevadm trigger --subsystem-match=usb --action=add",
                                               "udevadm settle --timeout=10"));

    // Points the script at a folder that does not exist. It must stop with status 1 and explain
    // itself on standard error, the stream that the setup code puts first in its failure message.
    ScopedEnv missing("KELVANA_UDEV_RULES_DIR", (rules.path() / "absent").string());
    const auto failed = system_process_runner()->run_captured({"sh", script});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_NE(failed.err.find("cannot write to"), std::string::npos) << failed.err;
}

}  // namespace
}  // namespace sensor::usb_radio_pool
