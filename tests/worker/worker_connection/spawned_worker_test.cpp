// A device connected and streaming in a worker process of its own, through the worker proxy.
#include <future>
#include <mutex>

#include "ble/sim/scenario.h"
#include "ble/sim/sensor_profile.h"
#include "sensor/data_path/frame_pool/frame_pool.h"
#include "sensor/worker/radio_worker/radio_worker_constants.h"
#include "kelvana/signal_batch.h"
#include "sensor/app/worker_proxy/spawned_worker.h"
#include "sensor/app/worker_proxy/worker_proxy.h"
#include "sensor/channel/worker_queues/batch_wire.h"
#include "tests/app/worker_proxy/proxy_test_support.h"

namespace sensor::testing {
namespace {

// Device messages as the application process receives them, in arrival order.
class DeviceMessages {
public:
    // The proxy's callback appends here while the test body polls all(), so both go through the
    // lock. A message without a MAC is kept under an empty string and still counts towards the
    // size.
    void add(const std::optional<std::string>& mac, const Json& msg) {
        std::lock_guard lock(_mutex);
        _messages.emplace_back(mac.value_or(""), msg);
    }
    // Returns a copy taken under the lock, so the caller can walk it while further messages
    // arrive.
    std::vector<std::pair<std::string, Json>> all() const {
        std::lock_guard lock(_mutex);
        return _messages;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::pair<std::string, Json>> _messages;
};

WorkerProxy::Options spawned_sim_worker(std::vector<std::pair<std::string, std::string>> env) {
    WorkerProxy::Options options;
    // The radio lives in the worker process, so the scenario has to reach it through that
    // process's environment; a caller's own settings, such as the fault one, are kept beside it.
    env.emplace_back(ble::sim::kScenarioEnv, "headband");
    options.launcher = std::make_shared<SpawnedWorkerLauncher>(
        SpawnedWorkerLauncher::Options{.executable = std::filesystem::path(SIM_WORKER_PATH), .env = std::move(env)});
    options.timing = fast_timing();
    options.timing.worker_join = 5s;
    return options;
}

Json connect_headband() {
    const std::string mac = ble::sim::SensorProfile::eeg_headband(ble::sim::Family::ZAQ).address();
    return Json{{"type", "connect"},
                {"device_mac", mac},
                {"device_address", mac},
                {"service_data", Json{{radio_worker::SERVICE_GUID, ""}}}};
}

TEST(SpawnedConnectionWorker, ConnectsADeviceAndItsBatchesArriveInOrder) {
    WorkerProxy proxy(spawned_sim_worker({}));
    DeviceMessages received;
    // Installed before start(), so the first messages of the worker cannot slip past unrecorded.
    proxy.set_on_device_message([&](const std::optional<std::string>& mac, const Json& msg) { received.add(mac, msg); });
    proxy.start();

    Json connect = connect_headband();
    const std::string mac = connect["device_mac"];
    const Json answer = proxy.send_command_sync(connect, 30.0);
    EXPECT_EQ(answer, (Json{{"type", "command_result"},
                            {"cmd_id", connect["cmd_id"]},
                            {"device_mac", mac},
                            {"success", true},
                            {"result", true},
                            {"chip_type", 0}}));
    // Both states came before the answer, Connected first.
    ASSERT_TRUE(wait_until([&] { return received.all().size() >= 2; }, 10s));
    // One snapshot serves both checks below; the answer returning does not by itself mean the
    // callback has stored the states, hence the wait above.
    auto first = received.all();
    EXPECT_EQ(first[0].second, (Json{{"type", "state_changed"}, {"device_mac", mac}, {"state", "Connected"}}));
    EXPECT_EQ(first[1].second, (Json{{"type", "state_changed"}, {"device_mac", mac}, {"state", "Ready"}}));

    Json start{{"type", "start_notification"}, {"device_mac", mac}};
    // The simulated worker answers true only when both the device initialisation and the stream
    // start succeeded.
    EXPECT_EQ(proxy.send_command_sync(start, 30.0).value("result", false), true);
    const auto batch_messages = [&] {
        std::vector<Json> out;
        for (const auto& [m, msg] : received.all())
            if (msg.value("type", "") == "signal_batch") out.push_back(msg);
        return out;
    };
    ASSERT_TRUE(wait_until([&] { return batch_messages().size() >= 10; }, 30s));

    FramePool pool;
    // Batches of different kinds can be interleaved, so each kind has its own expected index.
    std::map<SignalKind, int64_t> next_index;
    for (const auto& msg : batch_messages()) {
        EXPECT_EQ(msg.value("device_mac", ""), mac);
        for (const auto& batch : batches_from_wire(msg["data"], pool)) {
            ASSERT_FALSE(batch->_channelSamples.empty() || batch->_channelSamples[0].empty());
            const auto& samples = batch->_channelSamples[0];
            // try_emplace inserts only for the first batch of a kind, which then matches itself.
            // If that batch spans 40 to 49, the entry becomes 50, and the next batch of that kind
            // must start at 50; a lost or reordered one fails.
            auto [it, fresh] = next_index.try_emplace(batch->_signalKind, samples.front()._sampleIndex);
            EXPECT_EQ(samples.front()._sampleIndex, it->second);
            it->second = samples.back()._sampleIndex + 1;
        }
    }
    // Without this the test would pass if no message had held a batch.
    EXPECT_FALSE(next_index.empty());
    proxy.stop();
}

// Link faults set from outside the worker process reach its simulated radio.
TEST(SpawnedConnectionWorker, LinkParameterReportsSetThroughTheFaultSettingCrossToTheApplication) {
    WorkerProxy proxy(spawned_sim_worker({{ble::sim::kFaultsEnv, "conn_params=30/0/4000/247"}}));
    std::promise<Json> info;
    // A promise accepts one value and throws on a second, while reports can repeat, so only the
    // first is kept.
    std::once_flag once;
    proxy.set_on_device_message([&](const std::optional<std::string>&, const Json& msg) {
        if (msg.value("type", "") == "device_info_update") std::call_once(once, [&] { info.set_value(msg); });
    });
    proxy.start();
    Json connect = connect_headband();
    EXPECT_EQ(proxy.send_command_sync(connect, 30.0).value("success", false), true);
    auto update = info.get_future();
    // The report may come before or after the connect answer; the future covers both, and the
    // bounded wait keeps get() from blocking for ever if none comes.
    ASSERT_EQ(update.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(update.get(), (Json{{"type", "device_info_update"},
                                  {"device_mac", connect["device_mac"]},
                                  {"fields",
                                   {{"ConnectionIntervalMs", 30.0},
                                    {"PeripheralLatency", 0},
                                    {"SupervisionTimeoutMs", 4000},
                                    {"MTUSize", 247}}}}));
    proxy.stop();
}

}  // namespace
}  // namespace sensor::testing
