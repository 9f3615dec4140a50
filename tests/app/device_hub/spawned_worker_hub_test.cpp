// The hub over the real worker executable, for what the worker already answers.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <unistd.h>

#include "kelvana/trace_log.h"
#include "sensor/app/worker_proxy/spawned_worker.h"
#include "sensor/app/worker_proxy/worker_proxy.h"
#include "tests/app/device_hub/hub_test_support.h"
#include "tests/app/device_hub/spawned_hub.h"

namespace sensor::testing {
namespace {

TEST(HubOverSpawnedWorker, StartsOnFirstNeedRefusesAnUnscannedConnectAndStopsOnTerminate) {
    SessionLog log;
    WorkerProxy::Options options;
    SpawnedWorkerLauncher::Options launch;
    launch.executable = std::filesystem::path(KELVANA_WORKER_PATH);
    options.launcher = std::make_shared<SpawnedWorkerLauncher>(std::move(launch));
    auto proxy = std::make_shared<WorkerProxy>(std::move(options));

    std::atomic<bool> terminated{false};
    HubOptions o;
    o.port = device_hub::make_proxy_port(proxy);
    o.shutdown.mark_kit_terminated = [&] { terminated = true; };
    o.shutdown.kit_terminated = [&] { return terminated.load(); };
    o.shutdown.stop_shared_loop = [] {};
    o.shutdown.stop_logs = [] {};
    o.session_options.terminated = &terminated;
    auto hub = HubAccess::create(std::move(o));
    EXPECT_FALSE(proxy->started());

    // A group stop of a session that is not ready starts no worker; the first real need does.
    auto session = hub->requireSensor(BLEDevice("Dev", "AA:BB:CC:DD:EE:77", -50));
    EXPECT_EQ(hub->multiStopDataNotification({session}), (DeviceHub::GroupResult{{"AA:BB:CC:DD:EE:77", false}}));
    EXPECT_FALSE(proxy->started());
    HubAccess::core(*hub)._ensure_worker_proxy();
    EXPECT_TRUE(proxy->started());
    // The worker answers before the connect's own limit starts: a loaded machine can take
    // longer than that limit to start it.
    QueueMessage probe = {{"type", "pause_replay_bin"}, {"device_mac", "AA"}};
    ASSERT_FALSE(proxy->send_command_sync(probe, 120.0).empty());

    // This worker has scanned nothing: the connect is refused through the hub's routing.
    EXPECT_EQ(session->connect(), std::optional<bool>(false));
    EXPECT_EQ(session->deviceState(), DeviceStateEx::Disconnected);

    hub->terminate();
    EXPECT_FALSE(proxy->started());
    EXPECT_TRUE(terminated.load());
}

// The logging as a process first has it, with HOME in a fresh folder; put back afterwards.
class DefaultLogsInFreshHome {
public:
    DefaultLogsInFreshHome()
        : _home(std::filesystem::temp_directory_path() / ("kelvana_default_logs_" + std::to_string(::getpid()))) {
        if (const char* saved = std::getenv("HOME")) _saved = saved;
        std::filesystem::remove_all(_home);
        std::filesystem::create_directories(_home);
        ::setenv("HOME", _home.c_str(), 1);
        detail::reset_trace_log_for_tests();
    }
    ~DefaultLogsInFreshHome() {
        detail::reset_trace_log_for_tests();
        if (_saved) ::setenv("HOME", _saved->c_str(), 1);
        else ::unsetenv("HOME");
        std::error_code ec;
        std::filesystem::remove_all(_home, ec);
    }
    std::filesystem::path log_dir() const { return _home / "Documents" / "kelvanalog"; }

private:
    std::filesystem::path _home;
    std::optional<std::string> _saved;
};

// The log settings an application starts with: its own process opens no common log until it
// calls setLogPath or setDebugEnabled(true) (its lines are held until then), while its worker,
// debug on, opens one of its own in the log directory as it starts. `kelvana log-settings`
// says so.
TEST(HubOverSpawnedWorker, WithTheDefaultLogSettingsTheWorkerWritesTheCommonLogFromItsStart) {
    DefaultLogsInFreshHome logs;
    ASSERT_EQ(TraceLog::get_log_dir(), logs.log_dir().string());

    SpawnedHub spawned;
    HubAccess::core(*spawned.hub)._ensure_worker_proxy();
    QueueMessage probe = {{"type", "pause_replay_bin"}, {"device_mac", "AA"}};
    ASSERT_FALSE(spawned.proxy->send_command_sync(probe, 120.0).empty());
    EXPECT_FALSE(TraceLog::get_controller_log_path()) << "the application process has none open";
    const auto worker_wrote_common_log = [&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(logs.log_dir(), ec)) {
            if (entry.path().filename().string().rfind("device_hub_log_", 0) != 0) continue;
            std::ifstream in(entry.path());
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.find("[RadioWorker]") != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(wait_until(worker_wrote_common_log));
    spawned.hub->terminate();
}

}  // namespace
}  // namespace sensor::testing
