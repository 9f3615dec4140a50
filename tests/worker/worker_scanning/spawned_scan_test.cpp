// Scan, then connect by MAC, in a worker process of its own behind the worker proxy.
#include <mutex>

#include "ble/sim/scenario.h"
#include "ble/sim/sensor_profile.h"
#include "sensor/app/worker_proxy/spawned_worker.h"
#include "sensor/app/worker_proxy/worker_proxy.h"
#include "tests/app/worker_proxy/proxy_test_support.h"

namespace sensor::testing {
namespace {

TEST(SpawnedScanWorker, ScanOnceThenConnectsByTheRecordsMac) {
    WorkerProxy::Options options;
    // The environment entry chooses the simulated scenario inside the child process, which shares
    // no objects with this test.
    options.launcher = std::make_shared<SpawnedWorkerLauncher>(SpawnedWorkerLauncher::Options{
        .executable = std::filesystem::path(SIM_SCAN_WORKER_PATH), .env = {{ble::sim::kScenarioEnv, "headband-rfstar"}}});
    options.timing = fast_timing();
    options.timing.worker_join = 5s;
    WorkerProxy proxy(std::move(options));
    std::mutex mutex;
    std::vector<Json> results;
    // Set before start(), so no result can arrive without a handler. The handler and the test body
    // both touch results, hence the lock on each side.
    proxy.set_on_scan_once_result([&](const Json& msg) {
        std::lock_guard lock(mutex);
        results.push_back(msg);
    });
    proxy.start();

    proxy.send_command(Json{{"type", "scan_once"}, {"period", 0}});
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard lock(mutex);
            return !results.empty();
        },
        30s));
    // Copied out under the lock, so the rest of the test can use the record without holding it.
    Json record;
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(results[0]["devices"].size(), 1u);
        record = results[0]["devices"][0];
    }
    const std::string mac = ble::sim::SensorProfile::eeg_headband(ble::sim::Family::RFSTAR).address();
    EXPECT_EQ(record["mac"], mac);  // read back from the reversed service data

    // The record's fields go back unchanged, which checks that what a scan publishes is enough to
    // connect.
    Json connect{{"type", "connect"},
                 {"device_mac", record["mac"]},
                 {"device_address", record["address"]},
                 {"service_data", record["service_data"]}};
    const Json answer = proxy.send_command_sync(connect, 30.0);
    // The defaults make an answer without these keys fail the checks rather than throw.
    EXPECT_EQ(answer.value("success", false), true);
    EXPECT_EQ(answer.value("device_mac", ""), mac);
    proxy.stop();
}

}  // namespace
}  // namespace sensor::testing
