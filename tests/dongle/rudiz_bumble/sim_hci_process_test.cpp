/*
 * Starts the simulated controller as a child process and scans through it, once over a unix socket
 * and once over a pseudo-terminal. The child reports on its standard output when it is ready and
 * where it can be reached; only then do the tests build a central and run a discovery round. Each
 * test closes the cached transport before the child is terminated.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "sensor/dongle/rudiz_bumble/bumble_central.h"
#include "sensor/dongle/rudiz_bumble/transport_cache.h"
#include "tests/ble/hci/hci_rig.h"

extern char** environ;

using namespace sensor::rudiz_bumble;
using namespace hcitest;

namespace {
// The simulated controller as its own process on a unix socket.
struct SimHciProcess {
    // `where`: "--unix PATH" or "--pty"; `path` is what the controller printed after "ready ".
    explicit SimHciProcess(std::vector<std::string> where) {
        // The child writes its ready line into this pipe. The parent closes its own copy of the
        // write end after the spawn, otherwise reading would not end if the child exited without
        // printing anything.
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> args{KELVANA_SIM_HCI_PATH, "--scenario", "mixed"};
        args.insert(args.end(), where.begin(), where.end());
        // The pointers refer to the strings in `args`, which must therefore stay unchanged until
        // the spawn. The closing null pointer is required by posix_spawn.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) throw std::runtime_error("spawn");
        FILE* f = ::fdopen(out[0], "r");
        char line[512] = {};
        // Blocks until the child prints a line or closes its output. Any other first line, or
        // none, leaves `ready` false for the test to assert on.
        ready = std::fgets(line, sizeof line, f) != nullptr && std::string(line).rfind("ready ", 0) == 0;
        if (ready) {
            // Drops the six characters of "ready "; the line ending is removed next, since it
            // would become part of the path.
            path = std::string(line).substr(6);
            while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
        }
        std::fclose(f);
    }
    // Waiting after the signal reaps the child, so no zombie remains and its end is certain before
    // the next test.
    ~SimHciProcess() {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    pid_t pid = -1;
    bool ready = false;
    std::string path;
};

}  // namespace

TEST(SimHciProcess, AHostScansTheSimulatedSensorsThroughTheControllerProcess) {
    const auto path = std::filesystem::temp_directory_path() / ("kvh_proc_" + std::to_string(::getpid()) + ".sock");
    SimHciProcess controller({"--unix", path.string()});
    ASSERT_TRUE(controller.ready);
    LoopThread dongle("dongle loop");
    const std::string spec = "unix:" + path.string();
    BumbleCentral central(spec, dongle.loop);
    auto found = dongle.run(central.make_scanner()->discover(1.0));
    EXPECT_EQ(found.size(), 3u);
    for (const auto& d : found) EXPECT_FALSE(d.device.name.value_or("").empty()) << d.device.address;
    // The cache would keep the transport beyond this test, so it is closed while both its loop and
    // the controller are running.
    if (auto t = transports().take(spec)) dongle.run(close(t));
}

TEST(SimHciProcess, AHostScansThroughAPty) {
    SimHciProcess controller({"--pty"});
    ASSERT_TRUE(controller.ready);
    LoopThread dongle("dongle loop");
    // The terminal's name is known only from the child's ready line, unlike the socket path, which
    // the test chooses.
    const std::string spec = "serial:" + controller.path;
    BumbleCentral central(spec, dongle.loop);
    auto found = dongle.run(central.make_scanner()->discover(1.0));
    EXPECT_EQ(found.size(), 3u);
    if (auto t = transports().take(spec)) dongle.run(close(t));
}
