// The hub over the real worker executable, for what the worker already answers.
#include "sensor/app/worker_proxy/spawned_worker.h"
#include "sensor/app/worker_proxy/worker_proxy.h"
#include "tests/app/device_hub/hub_test_support.h"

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

}  // namespace
}  // namespace sensor::testing
