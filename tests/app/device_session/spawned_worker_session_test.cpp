// A session over the real worker executable, for what the worker already answers.
#include "session_test_support.h"

#include "sensor/app/device_session/worker_proxy_port.h"
#include "sensor/app/worker_proxy/spawned_worker.h"

namespace sensor::testing {
namespace {

TEST(SessionOverSpawnedWorker, ConnectRefusalAndAReplayCommandTravelTheWholeRoad) {
    SessionLog log;
    WorkerProxy::Options options;
    SpawnedWorkerLauncher::Options launch;
    launch.executable = std::filesystem::path(KELVANA_WORKER_PATH);
    options.launcher = std::make_shared<SpawnedWorkerLauncher>(std::move(launch));
    auto proxy = std::make_shared<WorkerProxy>(std::move(options));
    proxy->start();

    const Json scanned = {{"address", kMac},        {"name", "Dev"},
                          {"rssi", -60},            {"mac", kMac},
                          {"service_uuids", Json::array()}, {"service_data", {{std::string(SERVICE_GUID), "0a1b"}}}};
    auto session = device_session::SessionAccess::create(device_session::IdentitySources{.serialized = &scanned},
                                                         std::make_shared<device_session::WorkerProxyPort>(proxy));
    proxy->set_on_device_message([session](const std::optional<std::string>& mac, const Json& msg) {
        if (mac == kMac) device_session::route_worker_message(*session, msg);
    });

    // The worker answers before the connect's own limit starts: a loaded machine can take
    // longer than that limit to start it.
    Json probe = {{"type", "pause_replay_bin"}, {"device_mac", "AA"}};
    ASSERT_FALSE(proxy->send_command_sync(probe, 120.0).empty());

    // This worker has scanned nothing: it refuses the connect, and the session does not
    // stay Connecting waiting for a state message that will not come.
    EXPECT_EQ(session->connect(), std::optional<bool>(false));
    EXPECT_EQ(session->deviceState(), DeviceStateEx::Disconnected);

    Json replay = {{"type", "pause_replay_bin"}};
    const Json answer = device_session::SessionAccess::core(*session)._send_cmd_sync(replay, 10.0);
    EXPECT_EQ(replay["device_mac"], kMac);
    EXPECT_EQ(answer.value("result", ""), "Error: no replay running");
    EXPECT_EQ(answer.value("cmd_id", ""), replay.value("cmd_id", "x"));

    EXPECT_EQ(session->disconnect(), std::optional<bool>(true));  // the intent goes out; nothing to close
    session.reset();
    proxy->stop();
}

}  // namespace
}  // namespace sensor::testing
