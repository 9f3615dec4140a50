/*
 * Builds a DeviceHub on a separate worker process for tests that need one. The launcher goes into
 * the proxy, the proxy into the port, and the port with the shutdown hooks into the hub. One flag
 * links the hooks and the session options, so both see the shut-down begin.
 */
#pragma once
// A hub over the worker executable, with no simulated sensors and no system bus: the
// worker runs with no radio at all.
#include <atomic>
#include <filesystem>
#include <memory>

#include "sensor/app/worker_proxy/spawned_worker.h"
#include "sensor/app/worker_proxy/worker_proxy.h"
#include "tests/app/device_hub/hub_test_support.h"

namespace sensor::testing {

struct SpawnedHub {
    SpawnedHub() {
        WorkerProxy::Options options;
        SpawnedWorkerLauncher::Options launch;
        launch.executable = std::filesystem::path(KELVANA_WORKER_PATH);
        launch.env = {{"KELVANA_SIM_SCENARIO", ""}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kelvana-no-bus"}};
        options.launcher = std::make_shared<SpawnedWorkerLauncher>(std::move(launch));
        proxy = std::make_shared<WorkerProxy>(std::move(options));
        HubOptions o;
        o.port = device_hub::make_proxy_port(proxy);
        o.shutdown.mark_kit_terminated = [this] { terminated = true; };
        o.shutdown.kit_terminated = [this] { return terminated.load(); };
        o.shutdown.stop_shared_loop = [] {};
        o.shutdown.stop_logs = [] {};
        o.session_options.terminated = &terminated;
        hub = HubAccess::create(std::move(o));
    }
    // Declared before the hub and so destroyed after it, because the hub's hooks and session
    // options refer to it.
    std::atomic<bool> terminated{false};
    std::shared_ptr<WorkerProxy> proxy;
    std::unique_ptr<DeviceHub> hub;
};

}  // namespace sensor::testing
