// The worker executable replays a capture on a machine without any radio.
#include <atomic>
#include <filesystem>
#include <unistd.h>

#include "sensor/app/worker_proxy/spawned_worker.h"
#include "tests/support/capture_builder.h"
#include "tests/app/worker_proxy/proxy_test_support.h"

namespace sensor::testing {
namespace {
using namespace capture_fixture;

// Writes a capture of one header, one config and four data packages to a temporary file, then has
// a spawned worker process replay it on a synchronous command. The callback counts the signal
// batches that arrive for this device, and the worker's own answer says how many it published.
// Comparing the two keeps the test independent of how many batches four packages make.
TEST(SpawnedWorkerReplay, AFabricatedCaptureReachesTheApplicationAsSignalBatches) {
    constexpr const char* kMac = "C4:64:E3:D8:E3:2B";
    constexpr uint64_t t0 = 1'700'000'000'000;
    // The process id in the name keeps test processes running at the same time from sharing a
    // file.
    const auto path = std::filesystem::temp_directory_path() / ("spawned_replay_" + std::to_string(::getpid()) + ".bin");
    CaptureBuilder c;
    c.header(t0).config(t0 + 1, replay_config(kMac));
    for (uint16_t i = 0; i < 4; ++i) c.data(t0 + 10 + i, eeg_package_8bit(i, {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}}));
    c.write(path.string());

    WorkerProxy::Options options;
    options.launcher = std::make_shared<SpawnedWorkerLauncher>(
        SpawnedWorkerLauncher::Options{.executable = std::filesystem::path(KELVANA_WORKER_PATH), .env = {}});
    options.timing = fast_timing();
    options.timing.worker_join = 5s;
    options.timing.exit_status_wait = WorkerProxyTiming{}.exit_status_wait;
    WorkerProxy proxy(std::move(options));
    std::atomic<int64_t> batches_received{0};
    proxy.set_on_device_message([&](const std::optional<std::string>& mac, const Json& msg) {
        if (mac && *mac == kMac && msg.value("type", "") == "signal_batch") ++batches_received;
    });
    proxy.start();

    Json cmd{{"type", "replay_bin"}, {"device_mac", kMac}, {"path", path.string()}, {"realtime", false}};
    const Json answer = proxy.send_command_sync(cmd, 60.0);
    EXPECT_EQ(answer.value("result", ""), "OK: replayed 4 packets (skipped 0)");
    EXPECT_EQ(answer.value("success", false), true);
    // With -1 as the default, an answer that lacks the field fails the check below.
    const int64_t published = answer.value("published_data_msgs", int64_t(-1));
    EXPECT_GE(published, 1);
    // Batches may still be on their way when the answer is in, so their arrival is awaited before
    // the exact count is compared.
    EXPECT_TRUE(wait_until([&] { return batches_received.load() >= published; }, 20s));
    EXPECT_EQ(batches_received.load(), published);
    proxy.stop();
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace sensor::testing
