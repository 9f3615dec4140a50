// The tool streaming through the kit's own BLE host (the USB dongle backend) from the
// simulated controller executable on a unix socket, as a user without a dongle tries it.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/tools/kelvana/tool_process.h"

namespace {

namespace fs = std::filesystem;
using sensor::testing::read_to_end_and_reap;

// Generous: a loaded machine under sanitizers starts the worker and opens the host slowly.
constexpr auto kOutputLimit = std::chrono::minutes(3);

const std::string kHeadband = "C0:4B:10:00:00:01";  // the "headband" scenario's sensor

// A program in a process group of its own (as a shell's job), stdout and stderr on a pipe.
class Child {
public:
    // `transport`: when not empty, the dongle backend's transport in the child's environment.
    Child(const std::vector<std::string>& argv, const std::string& transport) {
        int output[2];
        if (::pipe(output) != 0) return;
        _pid = ::fork();
        if (_pid == 0) {
            ::setpgid(0, 0);
            ::dup2(output[1], 1);
            ::dup2(output[1], 2);
            ::close(output[0]);
            ::close(output[1]);
            ::unsetenv("KELVANA_SIM_SCENARIO");  // else the tool takes the simulated central
            ::unsetenv("KELVANA_SIM_FAULTS");
            ::unsetenv("KELVANA_BLE_BACKEND");
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kelvana-no-bus", 1);
            if (!transport.empty()) ::setenv("KELVANA_BUMBLE_TRANSPORT", transport.c_str(), 1);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::setpgid(_pid, _pid);
        ::close(output[1]);
        _output = output[0];
    }
    ~Child() {
        if (_pid <= 0 || _output < 0) return;
        signal_group(SIGKILL);
        finish();
    }

    // Reads until `text` was printed; false when the child closed its output first, or
    // after a limit only a stuck child reaches.
    bool wait_for(const std::string& text) {
        const auto give_up = std::chrono::steady_clock::now() + kOutputLimit;
        while (said.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            pollfd fd{_output, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[4096];
            const ssize_t n = ::read(_output, buf, sizeof buf);
            if (n <= 0) return false;
            said.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    void signal_group(int sig) const { ::kill(-_pid, sig); }
    // The rest of the output, then the exit code (-1 when it did not exit by itself).
    int finish() {
        const int status = read_to_end_and_reap(_output, _pid, said);
        _output = -1;
        return status;
    }

    std::string said;

private:
    pid_t _pid = -1;
    int _output = -1;
};

// kelvana_sim_hci serving a scenario on a socket in a directory of its own.
class SimHci {
public:
    explicit SimHci(const std::string& scenario = "headband")
        : _dir(fs::temp_directory_path() / ("kelvana_sim_hci_test_" + std::to_string(::getpid()))),
          _socket((fs::remove_all(_dir), fs::create_directories(_dir), _dir / "hci.sock")),
          _child({KELVANA_SIM_HCI_PATH, "--unix", _socket.string(), "--scenario", scenario}, "") {}
    ~SimHci() {
        std::error_code ignored;
        fs::remove_all(_dir, ignored);
    }
    bool ready() { return _child.wait_for("ready " + _socket.string() + "\n"); }
    std::string transport() const { return "unix:" + _socket.string(); }
    // Ctrl-C at its terminal.
    int interrupt() {
        _child.signal_group(SIGINT);
        return _child.finish();
    }
    const std::string& said() const { return _child.said; }

private:
    fs::path _dir;
    fs::path _socket;
    Child _child;
};

std::vector<std::string> stream_command(const std::vector<std::string>& extra) {
    std::vector<std::string> argv{KELVANA_TOOL_PATH, "stream", kHeadband, "--scan-seconds", "300"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// The samples of the "total" line of `kind`, or -1 when there is none.
long long total_samples(const std::string& out, const std::string& kind) {
    std::smatch m;
    const std::regex line(R"(\[total\] +\S+ +)" + kind + R"( +\S+ Hz +(\d+) )");
    return std::regex_search(out, m, line) ? std::stoll(m[1]) : -1;
}

TEST(KelvanaOverSimulatedController, StreamsThroughTheKitsOwnHostAndTheNextHostGetsTheSensorBack) {
    SimHci controller;
    ASSERT_TRUE(controller.ready()) << controller.said();

    // Connect, MTU exchange, discovery, subscription, stream, stop and disconnect.
    Child first(stream_command({"--seconds", "2"}), controller.transport());
    ASSERT_EQ(first.finish(), 0) << first.said;
    EXPECT_NE(first.said.find("connected, initialised"), std::string::npos) << first.said;
    EXPECT_GT(total_samples(first.said, "EEG"), 0) << first.said;
    EXPECT_NE(first.said.find("stopped and disconnected 1 device(s)"), std::string::npos) << first.said;

    // A host killed mid-stream (tool and worker) never disconnects: the controller lets the
    // sensor go when the socket closes, so the next host connects to it and streams.
    Child killed(stream_command({}), controller.transport());
    ASSERT_TRUE(killed.wait_for("[  1s]")) << killed.said;
    killed.signal_group(SIGKILL);
    EXPECT_EQ(killed.finish(), -1);

    Child next(stream_command({"--seconds", "1"}), controller.transport());
    ASSERT_EQ(next.finish(), 0) << next.said;
    EXPECT_GT(total_samples(next.said, "EEG"), 0) << next.said;

    // Ctrl-C ends the controller cleanly and takes its socket away.
    EXPECT_EQ(controller.interrupt(), 0) << controller.said();
    EXPECT_FALSE(fs::exists(controller.transport().substr(5)));
}

// One transport is one dongle, which serves one device at a time: the second device's
// connect says so (it used to say "refused"), and the radio the transport names is usable.
TEST(KelvanaOverSimulatedController, ASecondDeviceOnOneDongleSaysNoDongleWasFree) {
    SimHci controller("mixed");
    ASSERT_TRUE(controller.ready()) << controller.said();

    Child radio({KELVANA_TOOL_PATH, "radio"}, controller.transport());
    ASSERT_EQ(radio.finish(), 0) << radio.said;
    EXPECT_NE(radio.said.find("radio: USB Bluetooth dongle backend (bumble) over " + controller.transport()),
              std::string::npos)
        << radio.said;

    Child two({KELVANA_TOOL_PATH, "stream", kHeadband, "C0:4B:20:00:00:01", "--scan-seconds", "300", "--seconds", "1"},
              controller.transport());
    EXPECT_EQ(two.finish(), 1) << two.said;
    EXPECT_NE(two.said.find(": connect failed: No free BLE dongle\n"), std::string::npos) << two.said;
    EXPECT_EQ(two.said.find("connect failed: refused"), std::string::npos) << two.said;
    EXPECT_EQ(controller.interrupt(), 0) << controller.said();
}

}  // namespace
