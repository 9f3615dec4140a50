// The proxy against the real worker executable in its own process.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <system_error>

#include "sensor/app/worker_proxy/spawned_worker.h"
#include "tests/app/worker_proxy/proxy_test_support.h"

namespace sensor::testing {
namespace {

std::unique_ptr<WorkerProxy> spawned_proxy(const char* executable = KELVANA_WORKER_PATH) {
    WorkerProxy::Options options;
    options.launcher = std::make_shared<SpawnedWorkerLauncher>(
        SpawnedWorkerLauncher::Options{.executable = std::filesystem::path(executable), .env = {}});
    options.timing = fast_timing();
    options.timing.worker_join = 5s;  // the real worker's own shut-down
    // A lost worker's status waits for its reaping; the default bound, not a short one.
    options.timing.exit_status_wait = WorkerProxyTiming{}.exit_status_wait;
    return std::make_unique<WorkerProxy>(std::move(options));
}

// Starts the worker and returns its first message, the backend announcement, once it came:
// a loaded machine can take longer to start the worker than a request's answer limit.
Json start_and_wait_for_worker(WorkerProxy& proxy) {
    auto backend = std::make_shared<std::promise<Json>>();
    auto announced = backend->get_future();
    proxy.set_on_backend_info([backend](const Json& msg) {
        try {
            backend->set_value(msg);
        } catch (const std::future_error&) {
            // a later announcement: the first one counts
        }
    });
    proxy.start();
    if (announced.wait_for(120s) != std::future_status::ready) return Json::object();  // a bound for failures only
    return announced.get();
}

TEST(SpawnedWorkerProxy, StartsTheWorkerExchangesARequestAndStopsIt) {
    LogLines logs;
    auto proxy = spawned_proxy();
    EXPECT_EQ(start_and_wait_for_worker(*proxy).value("type", ""), "backend_info");

    Json cmd{{"type", "pause_replay_bin"}, {"device_mac", "AA:BB:CC:DD:EE:FF"}};
    const Json answer = proxy->send_command_sync(cmd, 10.0);
    EXPECT_EQ(answer, (Json{{"type", "command_result"},
                            {"cmd_id", cmd["cmd_id"]},
                            {"device_mac", "AA:BB:CC:DD:EE:FF"},
                            {"success", false},
                            {"result", "Error: no replay running"}}));

    const auto begun = std::chrono::steady_clock::now();
    proxy->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    EXPECT_FALSE(proxy->started());
    EXPECT_TRUE(logs.proxy_lines().empty()) << logs.proxy_lines().front();

    // And once more on fresh channels.
    ASSERT_EQ(start_and_wait_for_worker(*proxy).value("type", ""), "backend_info");
    Json again{{"type", "stop_replay_bin"}, {"device_mac", "AA"}};
    EXPECT_EQ(proxy->send_command_sync(again, 10.0).value("result", ""), "Error: no replay running");
    proxy->stop();
}

TEST(SpawnedWorkerProxy, WorkerThatEndsBehindTheProxysBackIsNoticed) {
    LogLines logs;
    auto proxy = spawned_proxy();
    ASSERT_EQ(start_and_wait_for_worker(*proxy).value("type", ""), "backend_info");
    // A type the worker ignores: this request waits for an answer that never comes.
    Json waiting{{"type", "no_such_command"}, {"device_mac", "AA"}};
    auto answer = proxy->send_command_future(waiting, 60.0);
    ASSERT_TRUE(wait_until([&] { return proxy->pending_count() == 1; }));
    Json probe{{"type", "stop_replay_bin"}, {"device_mac", "AA"}};
    ASSERT_FALSE(proxy->send_command_sync(probe, 10.0).empty());  // the waiting command has been taken too

    proxy->send_command(Json{{"type", "terminate"}});
    EXPECT_EQ(answer.get(10s), Json::object());
    ASSERT_TRUE(wait_until([&] { return !proxy->consuming(); }, 10s));
    EXPECT_EQ(logs.proxy_lines(), std::vector<std::string>{"Worker process lost: exit status 0"});
    proxy->stop();
    EXPECT_EQ(logs.proxy_lines().size(), 1u);
}

// Its channels end well before the process does: the line still carries the real status.
TEST(SpawnedWorkerProxy, LostWorkerIsReportedWithItsStatusAlthoughItEndsAfterItsChannels) {
    LogLines logs;
    auto proxy = spawned_proxy(SLOW_EXIT_WORKER_PATH);
    proxy->start();
    proxy->send_command(Json{{"type", "terminate"}});
    ASSERT_TRUE(wait_until([&] { return !logs.proxy_lines().empty(); }, 30s));
    EXPECT_EQ(logs.proxy_lines(), std::vector<std::string>{"Worker process lost: exit status 3"});
    proxy->stop();
}

// Children this (main) thread has started.
std::vector<pid_t> children_of_this_thread() {
    std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    std::vector<pid_t> out;
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
}

TEST(SpawnedWorkerProxy, WorkerThatCannotBeEndedIsKilledAfterItsLimits) {
    LogLines logs;
    WorkerProxy::Options options;
    options.launcher = std::make_shared<SpawnedWorkerLauncher>(
        SpawnedWorkerLauncher::Options{.executable = std::filesystem::path(KELVANA_WORKER_PATH), .env = {}});
    options.timing = fast_timing();
    WorkerProxy proxy(std::move(options));
    const auto before = children_of_this_thread();
    proxy.start();
    const auto after = children_of_this_thread();
    ASSERT_EQ(after.size(), before.size() + 1);
    const pid_t worker = after.back();

    // A stopped process follows neither the terminate command nor the terminate signal.
    ASSERT_EQ(::kill(worker, SIGSTOP), 0);
    proxy.stop();
    EXPECT_FALSE(proxy.started());
    EXPECT_EQ(logs.count("Error closing radio worker"), 1);
    // Killed and reaped: the process no longer exists.
    EXPECT_TRUE(wait_until([&] { return ::kill(worker, 0) != 0; }));
}

// A worker executable that the system cannot run is said to be one, named, with the system's
// reason: refused by the spawn itself (a file without the right to run), or ended with exit
// status 127 before its first message (where the spawn cannot report it, as under an emulator).
TEST(SpawnedWorkerProxy, WorkerThatCannotRunIsSaidNotToHaveStarted) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kelvana_unrunnable_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = [&](const char* name, const char* text, std::filesystem::perms perms) {
        const auto path = dir / name;
        std::ofstream(path) << text;
        std::filesystem::permissions(path, perms);
        return path;
    };
    using std::filesystem::perms;
    const auto not_runnable = file("not_runnable", "#!/bin/sh\nexit 0\n", perms::owner_read | perms::owner_write);
    const auto exits_127 = file("exits_127", "#!/bin/sh\nexit 127\n", perms::owner_all);

    {
        LogLines logs;
        auto proxy = spawned_proxy(not_runnable.c_str());
        try {
            proxy->start();
            ADD_FAILURE() << "started";
        } catch (const std::system_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Worker process could not be started: " + not_runnable.string() + ": Permission denied");
        }
        EXPECT_FALSE(proxy->started());
    }
    {
        LogLines logs;
        auto proxy = spawned_proxy(exits_127.c_str());
        auto lost = std::make_shared<std::promise<std::string>>();
        proxy->set_on_worker_lost([lost](const std::string& how) { lost->set_value(how); });
        proxy->start();
        auto how = lost->get_future();
        ASSERT_EQ(how.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(how.get(),
                  "could not be started: " + exits_127.string() + ": exit status 127 (the system could not run it)");
        proxy->stop();
    }
    std::filesystem::remove_all(dir);
}

TEST(SpawnedWorkerProxy, MissingExecutableFailsStartAndALaterStartMayRetry) {
    WorkerProxy::Options options;
    options.launcher = std::make_shared<SpawnedWorkerLauncher>(
        SpawnedWorkerLauncher::Options{.executable = std::filesystem::path("/nonexistent/kelvana_worker"), .env = {}});
    options.timing = fast_timing();
    WorkerProxy proxy(std::move(options));
    EXPECT_THROW(proxy.start(), std::runtime_error);
    EXPECT_FALSE(proxy.started());
    EXPECT_THROW(proxy.start(), std::runtime_error);
    Json cmd{{"type", "init"}};
    EXPECT_EQ(proxy.send_command_sync(cmd, 1.0), Json::object());
}

}  // namespace
}  // namespace sensor::testing
