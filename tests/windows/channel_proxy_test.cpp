// The worker proxy over the Windows channels: a stand-in worker (channel_peer.cpp) started by
// the spawning launcher, its data read by the proxy's result loop through an Asio socket.
#include <windows.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "sensor/app/worker_proxy/spawned_worker.h"
#include "tests/app/worker_proxy/proxy_test_support.h"

namespace sensor::testing {
namespace {

std::filesystem::path peer_executable() {
    std::wstring name(32768, L'\0');
    name.resize(::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
    return std::filesystem::path(name).parent_path() / "windows_channel_peer.exe";
}

std::unique_ptr<WorkerProxy> peer_proxy(const std::string& mode) {
    WorkerProxy::Options options;
    options.launcher = std::make_shared<SpawnedWorkerLauncher>(
        SpawnedWorkerLauncher::Options{.executable = peer_executable(), .env = {{"PEER_MODE", mode}}});
    options.timing = fast_timing();
    options.timing.worker_join = 30s;  // the peer's own end, on a slow machine
    options.timing.exit_status_wait = WorkerProxyTiming{}.exit_status_wait;
    return std::make_unique<WorkerProxy>(std::move(options));
}

// A command placed before the start waits for the worker; a request is answered; data comes
// through the result loop's own read of the data socket, in order; the stop ends the worker
// with no error.
TEST(WindowsSpawnedProxy, RequestsAndDataCrossAndTheStopEndsTheWorker) {
    LogLines logs;
    auto proxy = peer_proxy("echo");
    std::mutex mutex;
    std::vector<int> seen;
    proxy->set_on_device_message([&](const std::optional<std::string>& mac, const Json& msg) {
        if (mac != "AA:00:00:00:00:01") return;
        std::lock_guard lock(mutex);
        seen.push_back(msg.value("seq", -100));
    });
    proxy->send_command(Json{{"type", "signal_batch"}, {"device_mac", "AA:00:00:00:00:01"}, {"seq", -1}});
    proxy->start();

    Json cmd{{"type", "command_result"}, {"device_mac", "AA:00:00:00:00:01"}, {"success", true}};
    EXPECT_EQ(proxy->send_command_sync(cmd, 30.0), cmd);  // the echo of the request, its cmd_id and all

    constexpr int kCount = 40;  // within the command channel's bound: none is dropped
    for (int i = 0; i < kCount; ++i)
        proxy->send_command(Json{{"type", "signal_batch"}, {"device_mac", "AA:00:00:00:00:01"}, {"seq", i}});
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return seen.size() == kCount + 1;
    }));
    {
        std::lock_guard lock(mutex);
        for (int i = 0; i <= kCount; ++i) EXPECT_EQ(seen[i], i - 1);
    }
    proxy->stop();
    EXPECT_FALSE(proxy->started());
    EXPECT_TRUE(logs.proxy_lines().empty()) << logs.proxy_lines().front();
}

TEST(WindowsSpawnedProxy, AWorkerThatEndsIsReportedWithItsStatus) {
    LogLines logs;
    auto proxy = peer_proxy("die");
    proxy->start();
    proxy->send_command(Json{{"type", "anything"}});
    ASSERT_TRUE(wait_until([&] { return !logs.proxy_lines().empty(); }));
    EXPECT_EQ(logs.proxy_lines(), std::vector<std::string>{"Worker process lost: exit status 3"});
    proxy->stop();
}

}  // namespace
}  // namespace sensor::testing
